// The login dialog: the window in which a member of the household logs in
// by hand (template 148 of the bundle): the list of names that logged in on
// this computer with its completion, the password (never shown, never
// logged), "remember me", the end-of-life link, the background picture with
// its drag strip, kept above other windows. Its login runs on the thread
// that runs the dialog, beside the user-interface thread that owns the
// window, so the window's loop never waits for the web service. A
// start-screen login ("PX:metrologin") reaches the open dialog through
// SendMetroLogin and logs in with the credentials the application holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/ksd/login_sequence.h"

namespace NrvBKWCore {
class IRegistryHandler;
}

namespace client::shell {

// The login results the dialog passes on (Session_Login's).
inline constexpr int kLoginDone = 0;
inline constexpr int kLoginStop = 1;
inline constexpr int kLoginShowAgain = 2;
inline constexpr int kLoginTryAgain = 3;
inline constexpr int kLoginPublicAccess = 6;

// HKCU "Software\Brackwater\UserProfiles": one value per member who logged
// in through the dialog, named after the member, the member's name as
// data. The names are the members' own text: the registry stores any name.
inline constexpr const wchar_t* kUserProfilesKey = L"Software\\Brackwater\\UserProfiles";
// The data of every value that has a name, in the registry's order; empty
// when the key cannot be read.
std::vector<std::wstring> ReadLoginProfiles();
void WriteLoginProfile(const std::wstring& user, NrvBKWCore::IRegistryHandler* handler);

// The list entry that completes `typed`: the first, from the top, that
// begins with it, compared without case; -1 when none does or nothing is
// typed.
int FindCompletion(const std::vector<std::wstring>& items, const std::wstring& typed);

// What the dialog reaches outside itself. Unset members do nothing.
struct LoginDialogHost {
  // The start-screen login the application holds, if any.
  std::function<std::optional<PendingLogin>()> pendingLogin;
  std::function<NrvBKWCore::IRegistryHandler*()> registryHandler;
  // `state`: a ClientState code.
  std::function<void(int state)> setClientState;
  // The application's login-declined mark ("PX:login" is then refused).
  std::function<void()> markLoginDeclined;
  // Opens a web address with the member's browser (the end-of-life link).
  std::function<bool(const std::wstring& url)> openOutside;
  // The short product name in the caption.
  std::function<std::wstring()> shortProductName;
  // True when the end-of-life notice is to be shown ("EOL" is 1).
  std::function<bool()> endOfLife;
};

class CLoginDialog {
 public:
  explicit CLoginDialog(LoginDialogHost host);
  ~CLoginDialog();
  CLoginDialog(const CLoginDialog&) = delete;
  CLoginDialog& operator=(const CLoginDialog&) = delete;

  // Shows the dialog (on the user-interface thread) and waits until it
  // ends, running its logins on the calling thread; the last login result,
  // 2 when the dialog was cancelled or closed or could not be shown. Any
  // thread; on the user-interface thread the loop turns while it waits.
  int RunModal();

  // The start-screen login for the open dialog: logs in with the
  // application's pending credentials and ends the dialog; waits until
  // that is done. False when no dialog is open. Any thread but the one
  // running the dialog.
  static bool SendMetroLogin();
  // True while a dialog is shown.
  static bool IsOpen();
  // With true, every open dialog ends (2) and later ones end at once: the
  // client is stopping. False lets dialogs show again.
  static void AbandonAll(bool abandon);

  struct State;

 private:
  LoginDialogHost m_host;
  std::shared_ptr<State> m_state;
};

}  // namespace client::shell
