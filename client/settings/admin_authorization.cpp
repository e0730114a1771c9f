#include "client/settings/admin_authorization.h"

#include "client/settings/admin_check_requests.h"

namespace client::settings {

bool AdminAuthorization::Authorize() {
  bool retry = false;
  while (m_ask && m_ask(m_user, m_password, retry)) {
    if (Verify()) return true;
    retry = true;
  }
  return false;
}

bool AdminAuthorization::Verify() {
  m_verified = false;
  if (m_user.empty() || m_password.empty()) return false;
  // The check values are root's and unreadable to members: the core makes
  // the comparison.
  m_verified = VerifyAdministrator(m_user, m_password);
  return m_verified;
}

}  // namespace client::settings
