// The login sequence of the client while it has no windows: what the login
// dialog's automatic login does (the start-screen login the filters left
// with the application, else the login remembered for this user), without
// the dialog that would follow when there is nothing to log in with. The
// login dialog comes with the windows; until then a member logs in by the
// remembered login or by a start-screen login ("PX:metrologin"), whose
// remember flag saves it as the remembered login.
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

// UIServices::ShowLoginDialog without a dialog: nothing without
// `automatic`; otherwise the automatic login until it answers anything but
// "try again". True when somebody logged in. Nothing to log in with leaves
// the client logged out.
bool RunLoginSequence(bool automatic, const LoginSequenceHost& host);

}  // namespace client::shell
