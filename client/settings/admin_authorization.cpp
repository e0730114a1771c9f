#include "client/settings/admin_authorization.h"

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"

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
  const std::wstring adminUser =
      client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"LastAdminUser", L"");
  if (adminUser.empty() || !common::text::EqualsNoCase(adminUser, m_user)) return false;
  m_password = common::text::ToLowerCopy(m_password);
  const std::wstring expected =
      CMD5Checksum::GetStringMD5(client::server::GetMachineId() + CMD5Checksum::GetStringMD5(m_password));
  const std::wstring stored =
      client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"HelpID", L"");
  if (stored.empty() || !common::text::EqualsNoCase(stored, expected)) return false;
  m_verified = true;
  return true;
}

}  // namespace client::settings
