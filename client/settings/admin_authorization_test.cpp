#include "client/settings/admin_authorization.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "client/server/app_version.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/testing/server_test_support.h"
#include "client/settings/admin_check_requests.h"
#include "client/settings/app_version.h"
#include "client/settings/session_facade.h"
#include "client/settings/testing/core_admin_road.h"
#include "client/settings/user_filter_settings.h"
#include "common/accesscode/access_code.h"
#include "common/md5/md5_checksum.h"

namespace client::settings {
namespace {

namespace server = client::server;

void StoreAdmin(const std::wstring& user, const std::wstring& passwordDigest) {
  ASSERT_TRUE(StoreAdministrator(user, passwordDigest));
}

class AdminAuthorizationTest : public ::testing::Test {
 protected:
  testing::CoreAdminRoad m_core;
};

TEST_F(AdminAuthorizationTest, CheckedByTheCoreAgainstTheStoredDigest) {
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

// What a member could compute from what it reads (the machine id and the
// stored values) is no longer what the check compares with, and a HelpID
// the member wrote itself is not accepted as the parent's.
TEST_F(AdminAuthorizationTest, NothingAMemberCanReadOrWriteForgesTheParent) {
  StoreAdmin(L"parent", CMD5Checksum::GetStringMD5(L"secret"));
  const std::wstring childDigest = CMD5Checksum::GetStringMD5(L"mine");
  server::direct::SetString(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"LastAdminUser", L"child");
  server::direct::SetString(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"HelpID",
                            CMD5Checksum::GetStringMD5(server::GetMachineId() + childDigest));
  AdminAuthorization forged(nullptr);
  forged.SetCredentials(L"child", L"mine");
  EXPECT_FALSE(forged.Verify());
}

TEST_F(AdminAuthorizationTest, AsksAgainUntilRightOrCancelled) {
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

// The access code's pieces are root's, so the client asks the core, which
// takes the current period's code once a parent is stored.
TEST_F(AdminAuthorizationTest, TheCoreChecksTheAccessCode) {
  server::testing::ClearProductKeys();
  const common::accesscode::AccessCodeSecret secret = {L"a", L"b", L"c", L"d", L"e", L"f"};
  const std::wstring code = common::accesscode::MakeAccessCode(secret, testing::CoreAdminRoad::kWallSeconds);
  const std::filesystem::path file = common::accesscode::AccessCodeSecretFile();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "a\nb\nc\nd\ne\nf\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_FALSE(VerifyAccessCode(code));  // no parent stored yet
  StoreAdmin(L"parent", CMD5Checksum::GetStringMD5(L"secret"));
  EXPECT_TRUE(VerifyAccessCode(code));
  EXPECT_FALSE(VerifyAccessCode(L"00000000"));
  EXPECT_FALSE(VerifyAccessCode(L""));
  std::filesystem::remove(file);
}

// The parent's name and digest come from a login at the web service; the
// parent's own password then passes the check on this computer.
class AdminOnlineTest : public server::testing::StandInFixture {
 protected:
  testing::CoreAdminRoad m_core;
  void TearDown() override {
    Session_Logout();
    FreeFilterSettings();
    StandInFixture::TearDown();
  }
};

TEST_F(AdminOnlineTest, ALoginAtTheServiceLeavesWhatTheParentIsCheckedAgainst) {
  AdminAuthorization before(nullptr);
  before.SetCredentials(L"parent", L"parent-secret");
  EXPECT_FALSE(before.Verify()) << "nothing stored before a login";

  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  struct {
    const wchar_t* user;
    const wchar_t* password;
    bool accepted;
  } cases[] = {{L"parent", L"parent-secret", true},
               {L"Parent", L"PARENT-SECRET", true},
               {L"parent", L"alice-pass", false},
               {L"alice", L"parent-secret", false}};
  for (const auto& c : cases) {
    AdminAuthorization auth(nullptr);
    auth.SetCredentials(c.user, c.password);
    EXPECT_EQ(auth.Verify(), c.accepted) << c.user << " " << c.password;
  }
}

class AppVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::testing::ClearProductKeys();
    ForgetAppVersionValues();
  }
  void TearDown() override {
    server::testing::ClearProductKeys();
    ForgetAppVersionValues();
  }
  static void SetVersionDword(const wchar_t* name, DWORD value) {
    server::direct::SetDword(HKEY_LOCAL_MACHINE, kVersionKey, name, value);
  }
  static constexpr const wchar_t* kVersionKey = L"Software\\Brackwater\\Version";
};

TEST_F(AppVersionTest, ParsesTheDottedVersion) {
  const struct {
    const wchar_t* text;
    float number;
    std::int32_t build;
  } cases[] = {{L"2.6.0.754", 2.6f, 0}, {L"3", 3.0f, 0},   {L"2.7.12", 2.7f, 12},
               {L"1..5.9", 1.5f, 9},    {L"", 0.0f, 0},    {L"4.10.2", 4.1f, 2}};
  for (const auto& c : cases) {
    const server::AppVersion version = server::ParseAppVersion(c.text);
    EXPECT_FLOAT_EQ(version.number, c.number) << c.text;
    EXPECT_EQ(version.build, c.build) << c.text;
  }
}

TEST_F(AppVersionTest, InstalledVersionAndModeSwitches) {
  EXPECT_EQ(GetInstalledAppVersion(), 0.0f);
  EXPECT_EQ(GetInstalledAppVersionText(), L"");
  // A missing version is read again until it exists.
  server::direct::SetString(HKEY_LOCAL_MACHINE, kVersionKey, L"AppVer", L"2.6.3.1");
  EXPECT_FLOAT_EQ(GetInstalledAppVersion(), 2.6f);
  EXPECT_EQ(GetInstalledAppBuild(), 3);
  ForgetAppVersionValues();
  EXPECT_EQ(GetInstalledAppVersionText(), L"2.6.3.1");

  const struct {
    bool present;
    DWORD value;
    bool on;
  } switches[] = {{false, 0, false}, {true, 0, false}, {true, 2, true}};
  for (const auto& c : switches) {
    SetUp();
    if (c.present) {
      SetVersionDword(L"AppTestingMode", c.value);
      SetVersionDword(L"AppCustomerServiceMode", c.value);
    }
    EXPECT_EQ(IsAppTestingMode(), c.on);
    EXPECT_EQ(IsAppCustomerServiceMode(), c.on);
    // Read once: a later change waits for the next start.
    SetVersionDword(L"AppTestingMode", c.on ? 0 : 1);
    EXPECT_EQ(IsAppTestingMode(), c.on);
  }
  SetVersionDword(L"NextRemindTime", 1234);
  EXPECT_EQ(ReadNextRemindTime(), 1234u);
  SetVersionDword(L"NextRemindTime", 99);
  EXPECT_EQ(ReadNextRemindTime(), 99u) << "read on every call";
}

}  // namespace
}  // namespace client::settings
