#include "platform/session/console_session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process/testing/fake_proc.h"
#include "tests/testkit/test_root.h"

namespace platform::session {
namespace {

using process::FakeProc;
using process::MakeFakeProcess;

// Processes, login records and the active terminal of a made-up machine:
//   pid 10: the login on tty2 (audit session 2), 11: a shell of it
//   pid 20: the login on display :0 (audit session 5), 21: a shell of it
//   pid 30: a login without an audit session on tty3 (Unix session 30),
//           31: a process that shares its Unix session
class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSessionSourceForTesting(SessionSource::kLoginRecords);
    Add(10, 2, 1000);
    Add(11, 2, 1000);
    Add(20, 5, 1001);
    Add(21, 5, 1001);
    auto login = MakeFakeProcess(30, "/bin/login", "login");
    m_proc.Add(login);
    auto child = MakeFakeProcess(31, "/bin/sh", "sh");
    child.unixSession = 30;
    m_proc.Add(child);
    std::filesystem::remove(LoginRecordsFile());
    std::filesystem::remove(ActiveTerminalFile());
  }
  void TearDown() override { SetSessionSourceForTesting(SessionSource::kAutomatic); }

  void Add(std::uint32_t pid, std::uint32_t audit, std::uint32_t uid) {
    auto p = MakeFakeProcess(pid, "/bin/p", "p");
    p.auditSession = audit;
    p.uid = uid;
    m_proc.Add(p);
  }
  static void SetActiveTerminal(const std::string& name) {
    std::filesystem::create_directories(ActiveTerminalFile().parent_path());
    std::ofstream(ActiveTerminalFile()) << name << "\n";
  }

  FakeProc m_proc{testkit::MakeTempDir("proc")};
};

TEST_F(ConsoleSessionTest, NoRecordsNoConsoleSession) {
  EXPECT_FALSE(ConsoleSession::FindActive());
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"root", "pts/0", 10}}));
  EXPECT_FALSE(ConsoleSession::FindActive());  // a remote terminal is no console
}

TEST_F(ConsoleSessionTest, TheActiveTerminalWinsOverAnXDisplay) {
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"nobody", ":0", 20}, {"root", "tty2", 10}}));
  SetActiveTerminal("tty2");
  auto console = ConsoleSession::FindActive();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->id(), "audit-2");
  EXPECT_EQ(console->uid(), 0u);  // the record's user, not the login process's
  EXPECT_TRUE(console->Contains(10));
  EXPECT_TRUE(console->Contains(11));
  EXPECT_FALSE(console->Contains(20));
  EXPECT_FALSE(console->Contains(99));
  EXPECT_FALSE(console->Contains(0));
}

TEST_F(ConsoleSessionTest, WithoutTheActiveTerminalsRecordAnXDisplayIsTheConsole) {
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"root", "tty2", 10}, {"no-such-user-x", ":0", 20}}));
  SetActiveTerminal("tty7");
  auto console = ConsoleSession::FindActive();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->id(), "audit-5");
  EXPECT_EQ(console->uid(), 1001u);  // unknown user: the login process's user
  EXPECT_TRUE(console->Contains(21));
  EXPECT_FALSE(console->Contains(11));
}

TEST_F(ConsoleSessionTest, RecordsOfEndedLoginsAreSkipped) {
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"root", "tty2", 77}, {"root", "console", 30}}));
  SetActiveTerminal("tty2");
  auto console = ConsoleSession::FindActive();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->id(), "unix-30");
  EXPECT_TRUE(console->Contains(31));
  EXPECT_FALSE(console->Contains(10));
}

}  // namespace
}  // namespace platform::session
