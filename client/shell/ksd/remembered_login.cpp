#include "client/shell/ksd/remembered_login.h"

#include "client/settings/credential_store.h"
#include "client/settings/session_facade.h"

namespace client::shell {

RememberedLogin LoginWithRememberedProfile(std::wstring& user, std::wstring& why) {
  std::wstring password;
  // Reading needs no writer: the profile is this user's own.
  if (!client::settings::LoadUserProfile(user, password, nullptr)) return RememberedLogin::NothingRemembered;
  if (client::settings::Session_Login(user, password, true) == 0) return RememberedLogin::LoggedIn;
  const auto failure = client::settings::Session_GetLastLoginFailure();
  why = failure ? failure->Message() : L"no session";
  return RememberedLogin::Refused;
}

}  // namespace client::shell
