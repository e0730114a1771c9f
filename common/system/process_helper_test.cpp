#include "common/system/process_helper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/folders/known_folders.h"
#include "platform/process/account.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/process/sid.h"
#include "platform/registry/winreg.h"
#include "platform/session/console_session.h"
#include "platform/session/desktop_shells.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace common::system {
namespace {

using platform::process::FakeProc;
using platform::process::MakeFakeProcess;
using platform::session::LoginRecord;

// A made-up machine:
//   50  login on tty2, root, audit session 2: the console
//   100 gnome-shell of "daemon" (uid 1) in another login (audit session 7)
//   200 gnome-shell of root in the console's session
//   300 iTunes (root), 310 itunes (uid 1)
//   400 plasmashell of uid 1 in the console's session (only with a setting)
class ProcessHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::session::SetSessionSourceForTesting(platform::session::SessionSource::kLoginRecords);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
    Add(50, "/bin/login", 0, 2);
    Add(100, "/usr/bin/gnome-shell", 1, 7);
    Add(200, "/usr/bin/gnome-shell", 0, 2);
    Add(300, "/opt/apple/iTunes", 0, 2);
    Add(310, "/opt/apple/itunes", 1, 7);
    SetConsole({{"root", "tty2", 50}});
    std::filesystem::create_directories(platform::session::ActiveTerminalFile().parent_path());
    std::ofstream(platform::session::ActiveTerminalFile()) << "tty2\n";
  }
  void TearDown() override {
    platform::session::SetSessionSourceForTesting(platform::session::SessionSource::kAutomatic);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
  }

  void Add(std::uint32_t pid, const std::string& exe, std::uint32_t uid, std::uint32_t audit) {
    auto p = MakeFakeProcess(pid, exe, exe.substr(exe.rfind('/') + 1));
    p.uid = uid;
    p.auditSession = audit;
    m_proc.Add(p);
  }
  static void SetConsole(const std::vector<LoginRecord>& records) {
    ASSERT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(), records));
  }
  static std::wstring RootAccountName() {
    return L"\\\\" + platform::text::Utf8ToWide(platform::process::ComputerName()) + L"\\root";
  }

  FakeProc m_proc{testkit::MakeTempDir("proc")};
};

TEST_F(ProcessHelperTest, FindProcessIdByNameComparesExactly) {
  struct Case {
    const wchar_t* name;
    DWORD pid;
  } cases[] = {
      {L"iTunes.exe", 300}, {L"itunes.exe", 310}, {L"ITUNES.EXE", 0},
      {L"explorer.exe", 100},  // the first desktop shell, whatever its session
      {L"Explorer.exe", 0},    {L"gnome-shell", 100}, {L"login", 50}, {L"nothing.exe", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CProcessHelper::FindProcessIdByName(c.name), c.pid) << c.name;
  EXPECT_EQ(CProcessHelper::FindExplorerProcessId(), 100u);

  platform::process::SetProcRootForTesting(m_proc.folder() / "missing");
  EXPECT_EQ(CProcessHelper::FindProcessIdByName(L"iTunes.exe"), 0u);
}

TEST_F(ProcessHelperTest, ConsoleTokenComesFromTheConsoleSessionOnlyAndIgnoresCase) {
  for (const wchar_t* name : {L"explorer.exe", L"Explorer.exe", L"EXPLORER.EXE"}) {
    TokenPtr token = CProcessHelper::GetConsoleSessionProcessToken(name);
    ASSERT_TRUE(token) << name;
    EXPECT_EQ(token->credentials().pid, 200u) << name;
    EXPECT_EQ(token->access(), TOKEN_ALL_ACCESS);
  }
  EXPECT_EQ(CProcessHelper::GetConsoleSessionProcessToken(L"ITunes.exe")->credentials().pid, 300u);
  EXPECT_EQ(CProcessHelper::GetExplorerUserSidString(), L"S-1-5-18");
  EXPECT_EQ(CProcessHelper::GetExplorerAccountName(), RootAccountName());
}

TEST_F(ProcessHelperTest, NoConsoleTokenWithoutAShellInTheConsoleSession) {
  m_proc.Remove(200);
  EXPECT_FALSE(CProcessHelper::GetConsoleSessionProcessToken(L"explorer.exe"));  // pid 100 is elsewhere
  EXPECT_EQ(CProcessHelper::GetExplorerUserSidString(), L"");
  EXPECT_EQ(CProcessHelper::GetExplorerAccountName(), L"");

  Add(200, "/usr/bin/gnome-shell", 0, 2);
  SetConsole({});
  EXPECT_FALSE(CProcessHelper::GetConsoleSessionProcessToken(L"explorer.exe"));
}

TEST_F(ProcessHelperTest, DesktopShellsComeFromTheSetting) {
  Add(400, "/usr/bin/plasmashell", 1, 2);
  const std::wstring list(L"plasmashell\0\0", 13);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, platform::session::kDesktopShellsKey,
                            platform::session::kDesktopShellsValue, REG_MULTI_SZ, list.data(),
                            static_cast<DWORD>(list.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(CProcessHelper::FindExplorerProcessId(), 400u);
  EXPECT_EQ(CProcessHelper::GetExplorerUserSidString(), L"S-1-22-1-1");
}

TEST_F(ProcessHelperTest, FindUserProcessTokenMatchesTheSidTextExactly) {
  TokenPtr token = CProcessHelper::FindUserProcessToken(L"EXPLORER.EXE", L"S-1-22-1-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->credentials().pid, 100u);
  EXPECT_EQ(token->access(), TOKEN_ALL_ACCESS);
  EXPECT_EQ(CProcessHelper::FindUserProcessToken(L"explorer.exe", L"S-1-5-18")->credentials().pid, 200u);
  EXPECT_FALSE(CProcessHelper::FindUserProcessToken(L"explorer.exe", L"s-1-22-1-1"));
  EXPECT_FALSE(CProcessHelper::FindUserProcessToken(L"explorer.exe", L"S-1-22-1-2"));
  EXPECT_FALSE(CProcessHelper::FindUserProcessToken(L"login", L"S-1-22-1-1"));
}

TEST_F(ProcessHelperTest, TokensNameTheirUserAndLogonSession) {
  TokenPtr token = CProcessHelper::OpenProcessQueryToken(100);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access(), TOKEN_QUERY);
  EXPECT_EQ(CProcessHelper::GetTokenUserSidString(token.get()), L"S-1-22-1-1");
  EXPECT_EQ(CProcessHelper::GetTokenLogonSidString(token.get()), L"S-1-5-5-0-7");
  EXPECT_EQ(CProcessHelper::GetProcessUserSidString(200), L"S-1-5-18");
  EXPECT_EQ(CProcessHelper::GetProcessUserSidString(999), L"");
  EXPECT_FALSE(CProcessHelper::OpenProcessQueryToken(999));
  EXPECT_EQ(CProcessHelper::GetTokenUserSidString(nullptr), L"");
  EXPECT_EQ(CProcessHelper::GetTokenLogonSidString(nullptr), L"");

  PSID sid = CProcessHelper::GetTokenUserSid(token.get());
  ASSERT_NE(sid, nullptr);
  auto value = platform::process::DecodeSid(sid, platform::process::BinarySidLength(sid));
  ASSERT_TRUE(value);
  EXPECT_EQ(platform::process::SidToString(*value), L"S-1-22-1-1");
  CProcessHelper::FreeProcessHeapBlock(&sid);
  EXPECT_EQ(sid, nullptr);
  CProcessHelper::FreeProcessHeapBlock(&sid);
  CProcessHelper::FreeProcessHeapBlock(nullptr);
  EXPECT_EQ(CProcessHelper::GetTokenUserSid(nullptr), nullptr);
}

TEST_F(ProcessHelperTest, AccountNamesAreHostAndUser) {
  std::wstring name = L"untouched";
  ASSERT_TRUE(CProcessHelper::GetProcessAccountName(300, &name));
  EXPECT_EQ(name, RootAccountName());

  name = L"untouched";
  EXPECT_FALSE(CProcessHelper::GetProcessAccountName(999, &name));
  EXPECT_EQ(name, L"untouched");
  Add(500, "/bin/ghost", 3999999999u, 2);  // a uid without an account
  EXPECT_FALSE(CProcessHelper::GetProcessAccountName(500, &name));
  EXPECT_EQ(name, L"untouched");
  EXPECT_FALSE(CProcessHelper::GetProcessAccountName(300, nullptr));
}

TEST(WellKnownSidTest, ServiceAccountsAndOtherTypes) {
  EXPECT_EQ(CProcessHelper::GetLocalSystemSidString(), L"S-1-5-18");
  EXPECT_EQ(CProcessHelper::GetNetworkServiceSidString(), L"S-1-5-20");
  EXPECT_EQ(CProcessHelper::GetLocalServiceSidString(), L"S-1-5-19");
  EXPECT_EQ(CProcessHelper::GetWellKnownSidString(WinBuiltinUsersSid), L"S-1-5-32-545");
  EXPECT_EQ(CProcessHelper::GetWellKnownSidString(WinLogonIdsSid), L"");
  EXPECT_EQ(CProcessHelper::GetWellKnownSidString(1000), L"");
}

}  // namespace
}  // namespace common::system
