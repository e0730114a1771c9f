#include "client/shell/ksd/login_sequence.h"

#include "client/settings/credential_store.h"
#include "client/settings/session_login.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "common/log/lw_logger.h"

namespace client::shell {
namespace {

constexpr int kTryAgain = 3;
constexpr int kFilteringOff = 5;
constexpr int kPublicAccess = 6;
// Tries of one sequence: a login that keeps asking to be tried again ends.
constexpr int kMaxTries = 5;

}  // namespace

int TryAutoLogin(const std::optional<PendingLogin>& pending, NrvBKWCore::IRegistryHandler* handler) {
  std::wstring user;
  std::wstring password;
  bool remember = true;
  if (pending && !pending->user.empty()) {
    user = pending->user;
    password = pending->password;
    remember = pending->remember;
    if (remember) settings::SaveUserProfile(user, password, handler);
  } else if (!settings::LoadUserProfile(user, password, handler) || user.empty()) {
    return kAutoLoginShowDialog;
  }
  settings::Session_Logout();
  const int result = settings::Session_Login(user, password, remember);
  if (result == 1 || result > 6) settings::Session_StampLoginAction();
  return result;
}

bool RunLoginSequence(bool automatic, const LoginSequenceHost& host) {
  if (!automatic) return false;
  common::log::DebugLogFile::Instance().Status(L"Show Login Dialog");
  if (host.setTrayMenuEnabled) host.setTrayMenuEnabled(false);
  int result = kTryAgain;
  for (int tries = 0; tries < kMaxTries && result == kTryAgain; ++tries) {
    result = TryAutoLogin(host.pendingLogin ? host.pendingLogin() : std::nullopt, host.registryHandler);
  }
  bool loggedIn = result == 0;
  if (result == kFilteringOff && host.setClientState) host.setClientState(ClientState_Disabled);
  if (result == kPublicAccess) UIServicesProxy().ShowPublicAccessLogin();
  if (result == kAutoLoginShowDialog && host.runLoginDialog) {
    if (host.setClientState) host.setClientState(ClientState_LoginWindow);
    loggedIn = host.runLoginDialog() == 0;
    if (!loggedIn && host.setClientState) host.setClientState(ClientState_LoggedOut);
  } else if (result == kAutoLoginShowDialog) {
    // Without windows nobody can be asked: the member stays out.
    common::log::LWLogger::Instance().Log(2, L"RunLoginSequence:no login to use; nobody is logged in");
    if (host.setClientState) host.setClientState(ClientState_LoggedOut);
  }
  if (host.setTrayMenuEnabled) host.setTrayMenuEnabled(true);
  return loggedIn;
}

}  // namespace client::shell
