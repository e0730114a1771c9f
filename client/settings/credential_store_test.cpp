#include "client/settings/credential_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/server/registry_access.h"
#include "common/fieldtext/scramble.h"
#include "platform/crypto/machine_key.h"
#include "platform/text/codec.h"

namespace client::settings {
namespace {

namespace server = client::server;

constexpr const wchar_t* kSettings = L"Software\\Brackwater\\Settings";
constexpr const wchar_t* kProfiles2 = L"Software\\Brackwater\\UserProfiles2";
constexpr const wchar_t* kOldProfiles = L"Software\\Brackwater\\UserProfiles";

// Refuses every write, as the core does when its self-protection says no.
class RefusingHandler : public NrvBKWCore::IRegistryHandler {
 public:
  virtual ~RefusingHandler() = default;
  HRESULT CreateKey(HKEY, const wchar_t*) override { return NrvBKWCore::kResultFail; }
  HRESULT DeleteKey(HKEY, const wchar_t*) override { return NrvBKWCore::kResultFail; }
  HRESULT SetStringValue(HKEY, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return NrvBKWCore::kResultFail;
  }
  HRESULT SetDwordValue(HKEY, const wchar_t*, const wchar_t*, DWORD) override { return NrvBKWCore::kResultFail; }
  HRESULT DeleteValue(HKEY, const wchar_t*, const wchar_t*) override { return NrvBKWCore::kResultFail; }
};

std::wstring Read(HKEY root, const std::wstring& key, const wchar_t* name) {
  return server::ReadRegString(root, key, name, L"<none>");
}

std::wstring Scrambled(const std::wstring& text) {
  std::wstring out;
  common::fieldtext::ScrambleText(out, text);
  return out;
}

// The oldest form: ANSI bytes, each complemented, read back as ANSI.
std::wstring ByteScrambled(const std::wstring& text) {
  std::string bytes;
  common::fieldtext::ScrambleBytes(platform::text::WideToCp1252(text), bytes);
  return platform::text::Cp1252ToWide(bytes);
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass2");
    server::direct::DeleteValue(HKEY_LOCAL_MACHINE, server::MemberKey(), L"AdminPass2");
    server::direct::DeleteValue(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass");
    server::direct::DeleteKey(HKEY_LOCAL_MACHINE, kOldProfiles);
    server::direct::DeleteKey(HKEY_CURRENT_USER, kOldProfiles);
    server::direct::DeleteValue(HKEY_CURRENT_USER, kProfiles2, L"Profile2");
    testing::ResetCredentialMigration();
  }
};

TEST_F(CredentialStoreTest, SavedCredentialsReadBack) {
  struct Case {
    std::wstring user, password;
    bool remembered;
    std::wstring readUser, readPassword;
  } cases[] = {
      {L"anna", L"secret", true, L"anna", L"secret"},
      {L"anna", L"", true, L"anna", L""},
      // Non-Latin text survives because the protected bytes are UTF-8.
      {L"\u0430\u043d\u043d\u0430", L"\u043f\u0430\u0440\u043e\u043b\u044c\u5bc6\u7801", true,
       L"\u0430\u043d\u043d\u0430", L"\u043f\u0430\u0440\u043e\u043b\u044c\u5bc6\u7801"},
      // A "<" in the user name is not the separator.
      {L"a<b", L"pw<x", true, L"a<b", L"pw<x"},
      // Nothing is remembered for an empty user name.
      {L"", L"secret", false, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.user + L"/" + c.password));
    ASSERT_TRUE(SaveUserProfile(c.user, c.password, nullptr));
    const std::wstring stored = Read(HKEY_CURRENT_USER, kProfiles2, L"Profile2");
    EXPECT_EQ(stored.empty(), !c.remembered);
    EXPECT_EQ(stored.find(c.user.empty() ? L"\x1" : c.user), std::wstring::npos) << "stored in the clear";
    std::wstring user = L"untouched", password = L"untouched";
    EXPECT_EQ(LoadUserProfile(user, password, nullptr), c.remembered);
    EXPECT_EQ(user, c.remembered ? c.readUser : L"untouched");
    EXPECT_EQ(password, c.remembered ? c.readPassword : L"untouched");

    ASSERT_TRUE(SaveAdminPassword(c.password, nullptr));
    std::wstring admin = L"untouched";
    EXPECT_EQ(LoadAdminPassword(admin, nullptr), !c.password.empty());
    EXPECT_EQ(admin, c.password.empty() ? L"untouched" : c.password);
  }
  ASSERT_TRUE(SaveUserProfile(L"anna", L"x", nullptr));
  ASSERT_TRUE(ClearSavedUserProfile());
  std::wstring user, password;
  EXPECT_FALSE(LoadUserProfile(user, password, nullptr));
}

TEST_F(CredentialStoreTest, ValuesThatCannotBeUnprotectedAreFailures) {
  ASSERT_TRUE(SaveAdminPassword(L"secret", nullptr));
  const std::wstring good = Read(HKEY_LOCAL_MACHINE, server::MemberKey(), L"AdminPass2");
  std::wstring damaged = good;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == L'A' ? L'B' : L'A';
  std::wstring otherEntropy;
  ASSERT_TRUE(ProtectText(L"secret", L"KSD", L"other entropy", otherEntropy));

  for (const std::wstring& stored : {damaged, otherEntropy, std::wstring(L"not base64 at all!"), std::wstring(L"QUJD")}) {
    SCOPED_TRACE(platform::text::WideToUtf8(stored));
    server::direct::SetString(HKEY_LOCAL_MACHINE, server::MemberKey(), L"AdminPass2", stored);
    std::wstring admin = L"untouched";
    EXPECT_FALSE(LoadAdminPassword(admin, nullptr));
    EXPECT_EQ(admin, L"untouched");
    server::direct::SetString(HKEY_CURRENT_USER, kProfiles2, L"Profile2", stored);
    std::wstring user = L"untouched", password = L"untouched";
    EXPECT_FALSE(LoadUserProfile(user, password, nullptr));
    EXPECT_EQ(user, L"untouched");
  }
}

TEST_F(CredentialStoreTest, MigrationMovesOlderFormsOnce) {
  struct Case {
    const char* name;
    HKEY root;
    std::wstring oldLogin;
    std::wstring user, password;
  } cases[] = {
      {"current user, unit-wise", HKEY_CURRENT_USER, Scrambled(L"anna") + L"\xFF" + Scrambled(L"pw1"), L"anna", L"pw1"},
      {"machine, unit-wise", HKEY_LOCAL_MACHINE, Scrambled(L"ben") + L"\xFF" + Scrambled(L"pw2"), L"ben", L"pw2"},
      {"current user, byte-wise", HKEY_CURRENT_USER, ByteScrambled(L"cara") + L"\xFF" + ByteScrambled(L"pw3"),
       L"cara", L"pw3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(server::direct::SetString(c.root, kOldProfiles, L"", c.oldLogin));
    ASSERT_TRUE(server::direct::SetString(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass", Scrambled(L"parent")));
    std::wstring user, password, admin;
    ASSERT_TRUE(LoadUserProfile(user, password, nullptr));
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    ASSERT_TRUE(LoadAdminPassword(admin, nullptr));
    EXPECT_EQ(admin, L"parent");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass"), L"<none>");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kOldProfiles, L""), L"<none>");
    EXPECT_EQ(server::ReadRegString(HKEY_CURRENT_USER, kOldProfiles, L"", L""), L"");

    // Older values that appear later in the same process stay where they are.
    ASSERT_TRUE(server::direct::SetString(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass", Scrambled(L"late")));
    ASSERT_TRUE(LoadAdminPassword(admin, nullptr));
    EXPECT_EQ(admin, L"parent");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass"), Scrambled(L"late"));
  }
}

// The parent's remembered password of the install before lay machine-wide,
// where every member's client wrote its own over the others'. This
// member's (sealed with her key) becomes hers; another member's, which her
// key cannot open, is not taken, and the machine-wide value is left as it
// is (root's now).
TEST_F(CredentialStoreTest, TheMachineWidePasswordOfTheInstallBeforeBecomesTheMembersOwn) {
  std::wstring hers;
  ASSERT_TRUE(ProtectText(L"parent", L"KSD", BuildStoreEntropy(), hers));
  struct Case {
    const char* what;
    std::wstring machineWide;
    bool taken;
  } const cases[] = {
      {"sealed with her key", hers, true},
      {"sealed with another key", L"QUJD", false},
      {"none", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (!c.machineWide.empty()) {
      ASSERT_TRUE(server::direct::SetString(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass2", c.machineWide));
    }
    std::wstring admin = L"untouched";
    EXPECT_EQ(LoadAdminPassword(admin, nullptr), c.taken);
    EXPECT_EQ(admin, c.taken ? L"parent" : L"untouched");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, server::MemberKey(), L"AdminPass2") != L"<none>", c.taken);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass2"), c.machineWide.empty() ? L"<none>" : c.machineWide);
  }
}

TEST_F(CredentialStoreTest, FailedWriteKeepsTheOldCredential) {
  RefusingHandler refusing;
  ASSERT_TRUE(SaveAdminPassword(L"first", nullptr));
  EXPECT_FALSE(SaveAdminPassword(L"second", &refusing));
  std::wstring admin;
  ASSERT_TRUE(LoadAdminPassword(admin, nullptr));
  EXPECT_EQ(admin, L"first");

  // The older password is removed only once its protected form is stored.
  testing::ResetCredentialMigration();
  ASSERT_TRUE(server::direct::SetString(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass", Scrambled(L"old")));
  EXPECT_TRUE(LoadAdminPassword(admin, &refusing));
  EXPECT_EQ(admin, L"first");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass"), Scrambled(L"old"));
  testing::ResetCredentialMigration();
  ASSERT_TRUE(LoadAdminPassword(admin, nullptr));
  EXPECT_EQ(admin, L"old");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kSettings, L"AdminPass"), L"<none>");
}

TEST(StoreTextTest, EntropyAndBase64) {
  EXPECT_EQ(BuildStoreEntropy().size(), 312u);
  struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
  for (const auto& [text, result] : {std::pair{L"", true}, {L"abc\u00ff", false}, {L"a\tb", true}, {L"\u0100", true}})
    EXPECT_EQ(IsUnprintableOrEmpty(text), result);
}

}  // namespace
}  // namespace client::settings
