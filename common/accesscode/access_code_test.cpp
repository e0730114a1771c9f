#include "common/accesscode/access_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/registry/winreg.h"

namespace common::accesscode {
namespace {

const AccessCodeSecret kSecret = {L"a", L"b", L"c", L"d", L"e", L"f"};

TEST(AccessCodeTest, IsTheDigestSliceOfThePeriodAndPieces) {
  struct Case {
    std::uint64_t now;
    const wchar_t* code;  // md5("<now/1000>abcdef"), characters 12 to 19
  } cases[] = {
      {1700000000, L"86725cbd"},
      {1700000999, L"86725cbd"},  // same thousand-second period
      {1700001000, L"4f6132e1"},  // next period: the old code no longer matches
  };
  for (const Case& c : cases) EXPECT_EQ(MakeAccessCode(kSecret, c.now), c.code) << c.now;
}

TEST(AccessCodeTest, EmptyExpectedCodeMatchesNothing) {
  struct Case {
    const wchar_t* offered;
    const wchar_t* expected;
    bool matches;
  } cases[] = {
      {L"", L"", false},
      {L"86725cbd", L"", false},
      {L"86725cbd", L"86725cbd", true},
      {L"86725CBD", L"86725cbd", false},
      {L"86725cb", L"86725cbd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AccessCodeMatches(c.offered, c.expected), c.matches) << c.offered;
}

void SetPiece(int n, const std::wstring& value) {
  const std::wstring name = kSecretValuePrefix + std::to_wstring(n);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecretKey, name.c_str(), REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

bool HasPiece(int n) {
  const std::wstring name = kSecretValuePrefix + std::to_wstring(n);
  return RegGetValueW(HKEY_LOCAL_MACHINE, kSecretKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

void WriteSecretFile(const std::string& text, uid_t owner, mode_t mode) {
  const std::filesystem::path file = AccessCodeSecretFile();
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove(file);
  std::ofstream(file) << text;
  ASSERT_EQ(chown(file.c_str(), owner, 0), 0);
  ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

class AccessCodeSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the secret is root's";
    Clean();
  }
  void TearDown() override { Clean(); }
  static void Clean() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSecretKey);
    std::filesystem::remove(AccessCodeSecretFile());
  }
};

// Whoever reads the pieces can make the code and open the administration
// window as the parent: they count only in a file root alone can read.
TEST_F(AccessCodeSecretTest, ComesOnlyFromAFileOfRootsAlone) {
  AccessCodeSecret read;
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  struct Case {
    const char* what;
    std::string text;
    uid_t owner;
    mode_t mode;
    bool reads;
  } const cases[] = {
      {"root's alone", "a\nb\nc\nd\ne\nf\n", 0, 0600, true},
      {"without the last line feed, with carriage returns", "a\r\nb\r\nc\r\nd\r\ne\r\nf", 0, 0600, true},
      {"readable by every user", "a\nb\nc\nd\ne\nf\n", 0, 0644, false},
      {"readable by the group", "a\nb\nc\nd\ne\nf\n", 0, 0640, false},
      {"another user's", "a\nb\nc\nd\ne\nf\n", 65534, 0600, false},
      {"five pieces", "a\nb\nc\nd\ne\n", 0, 0600, false},
      {"an empty piece", "a\nb\n\nd\ne\nf\n", 0, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSecretFile(c.text, c.owner, c.mode);
    read = {};
    EXPECT_EQ(ReadAccessCodeSecret(read), c.reads);
    if (c.reads) {
      EXPECT_EQ(read, kSecret);
    }
  }
  // A link in the file's place to a file of root's alone is not followed.
  const std::filesystem::path elsewhere = AccessCodeSecretFile().parent_path() / "elsewhere";
  WriteSecretFile("a\nb\nc\nd\ne\nf\n", 0, 0600);
  std::filesystem::rename(AccessCodeSecretFile(), elsewhere);
  std::filesystem::create_symlink(elsewhere, AccessCodeSecretFile());
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  std::filesystem::remove(elsewhere);
}

// An installation that left the pieces in the settings, where every user
// reads them, has them moved into root's file and taken out of the settings
// (all six, or none while any is missing).
TEST_F(AccessCodeSecretTest, PiecesLeftInTheSettingsMoveIntoRootsFile) {
  for (int i = 1; i <= 5; ++i) SetPiece(i, std::wstring(1, static_cast<wchar_t>(L'a' + i - 1)));
  AccessCodeSecret read;
  EXPECT_FALSE(ReadAccessCodeSecret(read));
  EXPECT_FALSE(std::filesystem::exists(AccessCodeSecretFile()));
  EXPECT_TRUE(HasPiece(1));
  SetPiece(6, L"f");
  ASSERT_TRUE(ReadAccessCodeSecret(read));
  EXPECT_EQ(read, kSecret);
  for (int i = 1; i <= 6; ++i) EXPECT_FALSE(HasPiece(i)) << i;
  struct stat st {};
  ASSERT_EQ(stat(AccessCodeSecretFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  read = {};
  ASSERT_TRUE(ReadAccessCodeSecret(read));
  EXPECT_EQ(read, kSecret);
}

}  // namespace
}  // namespace common::accesscode
