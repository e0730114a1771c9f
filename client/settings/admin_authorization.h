// The parent proves, on this computer and without the web service, that he
// or she is the account's administrator before a protected action: the typed
// name and password are checked against what the last login reply left
// ("LastAdminUser" and "HelpID"). The core makes the check
// (admin_check_requests.h): members cannot read what it compares with.
#pragma once

#include <functional>
#include <string>

namespace client::settings {

class AdminAuthorization {
 public:
  // Shows the credentials dialog, filling the two texts; `retry` tells the
  // parent that the last attempt failed. False when cancelled.
  using AskCredentials = std::function<bool(std::wstring& user, std::wstring& password, bool retry)>;

  explicit AdminAuthorization(AskCredentials ask) : m_ask(std::move(ask)) {}

  // Asks until the check succeeds (true) or the parent cancels (false).
  bool Authorize();
  bool Verify();
  bool IsVerified() const { return m_verified; }

  void SetCredentials(std::wstring user, std::wstring password) {
    m_user = std::move(user);
    m_password = std::move(password);
  }

 private:
  AskCredentials m_ask;
  std::wstring m_user;
  std::wstring m_password;
  bool m_verified = false;
};

}  // namespace client::settings
