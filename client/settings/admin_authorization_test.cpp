#include "client/settings/admin_authorization.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "common/md5/md5_checksum.h"

namespace client::settings {
namespace {

namespace server = client::server;

void StoreAdmin(const std::wstring& user, const std::wstring& passwordDigest) {
  server::direct::SetString(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"LastAdminUser", user);
  server::direct::SetString(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"HelpID",
                            CMD5Checksum::GetStringMD5(server::GetMachineId() + passwordDigest));
}

TEST(AdminAuthorizationTest, OfflineCheckAgainstTheStoredDigest) {
  StoreAdmin(L"Parent", CMD5Checksum::GetStringMD5(L"secret"));
  struct {
    const wchar_t* user;
    const wchar_t* password;
    bool accepted;
  } cases[] = {{L"parent", L"SECRET", true}, {L"PARENT", L"secret", true}, {L"parent", L"wrong", false},
               {L"child", L"secret", false},  {L"parent", L"", false},      {L"", L"secret", false}};
  for (const auto& c : cases) {
    AdminAuthorization auth(nullptr);
    auth.SetCredentials(c.user, c.password);
    EXPECT_EQ(auth.Verify(), c.accepted) << c.user << " " << c.password;
    EXPECT_EQ(auth.IsVerified(), c.accepted);
  }
  server::direct::DeleteValue(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"HelpID");
  AdminAuthorization missing(nullptr);
  missing.SetCredentials(L"parent", L"secret");
  EXPECT_FALSE(missing.Verify());
}

TEST(AdminAuthorizationTest, AsksAgainUntilRightOrCancelled) {
  StoreAdmin(L"parent", CMD5Checksum::GetStringMD5(L"secret"));
  std::deque<const wchar_t*> typed = {L"one", L"two", L"Secret"};
  std::vector<bool> retries;
  AdminAuthorization auth([&](std::wstring& user, std::wstring& password, bool retry) {
    retries.push_back(retry);
    if (typed.empty()) return false;
    user = L"parent";
    password = typed.front();
    typed.pop_front();
    return true;
  });
  EXPECT_TRUE(auth.Authorize());
  EXPECT_EQ(retries, (std::vector<bool>{false, true, true}));

  typed = {L"wrong"};
  retries.clear();
  EXPECT_FALSE(auth.Authorize());
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace client::settings
