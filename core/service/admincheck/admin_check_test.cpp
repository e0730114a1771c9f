#include "core/service/admincheck/admin_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/accesscode/access_code.h"
#include "common/md5/md5_checksum.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"

namespace core::service {
namespace {

std::wstring Stored(const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", name, RRF_RT_REG_SZ, nullptr, buffer,
                   &bytes) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return buffer;
}

class AdminCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the check key is root's";
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
    std::filesystem::remove(common::accesscode::AccessCodeSecretFile());
  }

  std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
  std::uint64_t m_wallSeconds = 1700000123;
  CAdminCheck m_check{[this] { return m_now; }, [this] { return m_wallSeconds; }};
};

// A member reads LastAdminUser and HelpID, and the machine id: none of it
// lets the member test a guess, and only the parent's password passes.
TEST_F(AdminCheckTest, ChecksTheParentAgainstAKeyOnlyRootReads) {
  const std::wstring digest = CMD5Checksum::GetStringMD5(L"secret");
  ASSERT_TRUE(m_check.SetAdministrator(L"Parent", digest));
  EXPECT_EQ(Stored(L"LastAdminUser"), L"Parent");
  const std::wstring helpId = Stored(L"HelpID");
  ASSERT_EQ(helpId.size(), 32u);
  EXPECT_EQ(helpId.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);

  std::ifstream machine("/etc/machine-id");
  std::string machineId;
  std::getline(machine, machineId);
  EXPECT_NE(helpId, CMD5Checksum::GetStringMD5(std::wstring(machineId.begin(), machineId.end()) + digest));

  struct stat st {};
  ASSERT_EQ(stat(AdminCheckKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const wchar_t* user;
    const wchar_t* password;
    AdminVerdict verdict;
  } const cases[] = {
      {L"parent", L"SECRET", AdminVerdict::Verified}, {L"PARENT", L"secret", AdminVerdict::Verified},
      {L"parent", L"wrong", AdminVerdict::Refused},   {L"child", L"secret", AdminVerdict::Refused},
      {L"parent", L"", AdminVerdict::Refused},        {L"", L"secret", AdminVerdict::Refused},
  };
  std::uint32_t uid = 1000;
  for (const Case& c : cases) {
    // A caller of its own each time: the wait after a failure is not what
    // this table is about.
    EXPECT_EQ(m_check.Verify({uid++}, c.user, c.password), c.verdict);
  }
  // A later login keeps the key: the parent still passes.
  ASSERT_TRUE(m_check.SetAdministrator(L"Parent", digest));
  EXPECT_EQ(Stored(L"HelpID"), helpId);
  // A reply without a digest leaves the stored one.
  ASSERT_TRUE(m_check.SetAdministrator(L"Parent", L""));
  EXPECT_EQ(Stored(L"HelpID"), helpId);
}

TEST_F(AdminCheckTest, NothingStoredPassesNothing) {
  EXPECT_EQ(m_check.Verify({1000}, L"parent", L"secret"), AdminVerdict::Refused);
}

// Guessing through the check is no faster than through the dialog: each
// failure doubles the caller's wait, and a check asked for sooner is not
// made, even with the right password.
TEST_F(AdminCheckTest, EachFailureMakesTheCallerWaitLonger) {
  ASSERT_TRUE(m_check.SetAdministrator(L"parent", CMD5Checksum::GetStringMD5(L"secret")));
  const std::uint32_t child = 1001;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  for (const seconds wait : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),
                             seconds(60)}) {
    SCOPED_TRACE(wait.count());
    ASSERT_EQ(m_check.Verify({child}, L"parent", L"guess"), AdminVerdict::Refused);
    m_now += wait - milliseconds(1);
    // Not made at all, so the right password does not pass either.
    EXPECT_EQ(m_check.Verify({child}, L"parent", L"secret"), AdminVerdict::TooSoon);
    // Another caller is not held back.
    EXPECT_EQ(m_check.Verify({0}, L"parent", L"secret"), AdminVerdict::Verified);
    m_now += milliseconds(1);
  }
  // The right password once the wait is over starts the count again.
  EXPECT_EQ(m_check.Verify({child}, L"parent", L"secret"), AdminVerdict::Verified);
  ASSERT_EQ(m_check.Verify({child}, L"parent", L"guess"), AdminVerdict::Refused);
  m_now += seconds(1);
  EXPECT_EQ(m_check.Verify({child}, L"parent", L"secret"), AdminVerdict::Verified);
}

// The child's guesses slow her down, never the parent at her client's own
// dialog: her other programs, her client's access-code checks (a
// configuration tool she may run passes its code on) and the dialog each
// wait on their own, and each keeps waiting longer after its own failures.
TEST_F(AdminCheckTest, TheChildsGuessesNeverHoldTheParentAtHerClientsDialog) {
  ASSERT_TRUE(m_check.SetAdministrator(L"parent", CMD5Checksum::GetStringMD5(L"secret")));
  const std::uint32_t child = 1001;
  const AdminCheckCaller herProgram{child, false};
  const AdminCheckCaller herDialog{child, true};
  // Her programs fail over and over, from as many processes as she likes.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(m_check.Verify(herProgram, L"parent", L"guess"), AdminVerdict::Refused);
    m_now += std::chrono::seconds(1LL << i);
  }
  ASSERT_EQ(m_check.Verify(herProgram, L"parent", L"guess"), AdminVerdict::Refused);
  EXPECT_EQ(m_check.Verify(herProgram, L"parent", L"secret"), AdminVerdict::TooSoon);
  EXPECT_EQ(m_check.VerifyAccessCode(herProgram, L"00000000"), AdminVerdict::TooSoon) << "one budget for her programs";
  // Her client passes a wrong access code on.
  ASSERT_EQ(m_check.VerifyAccessCode(herDialog, L"00000000"), AdminVerdict::Refused);
  // The parent types at her client's dialog right after: checked at once.
  EXPECT_EQ(m_check.Verify(herDialog, L"parent", L"secret"), AdminVerdict::Verified);
  // Guesses at the dialog itself still wait.
  ASSERT_EQ(m_check.Verify(herDialog, L"parent", L"guess"), AdminVerdict::Refused);
  EXPECT_EQ(m_check.Verify(herDialog, L"parent", L"secret"), AdminVerdict::TooSoon);
  // Her programs' wait was not shortened by the parent's success.
  EXPECT_EQ(m_check.Verify(herProgram, L"parent", L"secret"), AdminVerdict::TooSoon);
}

// The access code opens the administration window as the parent. Its
// pieces are root's, so the core makes the check: the code of the current
// period passes while an administrator is stored, and a wrong code holds
// the caller back like a wrong password.
TEST_F(AdminCheckTest, TheAccessCodeOfTheCurrentPeriodPassesWhileAParentIsStored) {
  const common::accesscode::AccessCodeSecret secret = {L"a", L"b", L"c", L"d", L"e", L"f"};
  const std::wstring code = common::accesscode::MakeAccessCode(secret, m_wallSeconds);
  const std::wstring earlier = common::accesscode::MakeAccessCode(secret, m_wallSeconds - 1000);
  std::uint32_t uid = 1000;
  // No secret, no administrator: nothing passes.
  EXPECT_EQ(m_check.VerifyAccessCode({uid++}, code), AdminVerdict::Refused);
  {
    const std::filesystem::path file = common::accesscode::AccessCodeSecretFile();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "a\nb\nc\nd\ne\nf\n";
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  }
  EXPECT_EQ(m_check.VerifyAccessCode({uid++}, code), AdminVerdict::Refused);
  ASSERT_TRUE(m_check.SetAdministrator(L"parent", CMD5Checksum::GetStringMD5(L"secret")));
  struct Case {
    std::wstring code;
    AdminVerdict verdict;
  } const cases[] = {
      {code, AdminVerdict::Verified},
      {earlier, AdminVerdict::Refused},
      {L"", AdminVerdict::Refused},
      {L"00000000", AdminVerdict::Refused},
  };
  for (const Case& c : cases) EXPECT_EQ(m_check.VerifyAccessCode({uid++}, c.code), c.verdict) << c.code;

  const std::uint32_t child = 2001;  // a caller not seen above
  ASSERT_EQ(m_check.VerifyAccessCode({child}, L"00000000"), AdminVerdict::Refused);
  EXPECT_EQ(m_check.VerifyAccessCode({child}, code), AdminVerdict::TooSoon);
  EXPECT_EQ(m_check.Verify({child}, L"parent", L"secret"), AdminVerdict::TooSoon);
  m_now += std::chrono::seconds(1);
  EXPECT_EQ(m_check.VerifyAccessCode({child}, code), AdminVerdict::Verified);
  // The next period's code is another.
  m_wallSeconds += 1000;
  EXPECT_EQ(m_check.VerifyAccessCode({uid++}, code), AdminVerdict::Refused);
}

}  // namespace
}  // namespace core::service
