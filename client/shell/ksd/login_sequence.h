// The login sequence of the client: the automatic login (the start-screen
// login the filters left with the application, else the login remembered
// for this user), and, when that has nothing to log in with, the login
// dialog (login_dialog.h) where the client has windows. Without windows a
// member logs in by the remembered login or by a start-screen login
// ("PX:metrologin"), whose remember flag saves it as the remembered login.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clientlib/nrvbkwcore.h"

namespace client::shell {

// A login the start screen asked for ("PX:metrologin"), held by the
// application until its request has been answered.
struct PendingLogin {
  std::wstring user;
  std::wstring password;
  bool remember = false;
};

// What the sequence needs of the application.
struct LoginSequenceHost {
  std::function<std::optional<PendingLogin>()> pendingLogin;
  NrvBKWCore::IRegistryHandler* registryHandler = nullptr;
  // `state`: a ClientState code.
  std::function<void(int state)> setClientState;
  // The login dialog's run and its result; unset without windows.
  std::function<int()> runLoginDialog;
  // The tray menu is switched off while the sequence runs (windows only).
  std::function<void(bool enabled)> setTrayMenuEnabled;
};

// Results of the automatic login, as the login dialog's: 0 logged in; 2
// nothing to log in with (the dialog would be shown); 3 try again; 5
// filtering is off; 6 the public-access login; 1, 4 and others: no login.
inline constexpr int kAutoLoginShowDialog = 2;

// Logs in with the pending start-screen login (saving it as the remembered
// login when its remember flag is set) or the remembered login, after
// logging out whoever is logged in. The login time is stamped for the
// results that end in no login.
int TryAutoLogin(const std::optional<PendingLogin>& pending, NrvBKWCore::IRegistryHandler* handler);

// UIServices::ShowLoginDialog: nothing without `automatic`; otherwise the
// automatic login until it answers anything but "try again" (at most five
// times), then, when it had nothing to log in with, the login dialog in
// ClientState_LoginWindow. True when somebody logged in. A sequence that
// ends without a login leaves the client logged out; "filtering is off"
// sets ClientState_Disabled and the public-access answer asks for that
// window.
bool RunLoginSequence(bool automatic, const LoginSequenceHost& host);

}  // namespace client::shell
