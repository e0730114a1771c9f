#include "platform/session/logon_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process/testing/fake_proc.h"
#include "platform/session/login_records.h"
#include "platform/session/service_accounts.h"
#include "platform/session/session_source.h"
#include "tests/testkit/test_root.h"

namespace platform::session {
namespace {

using process::FakeProc;
using process::MakeFakeProcess;

// A made-up machine's logins, none of whose user names have accounts here
// except root:
//   pid 10 alice on tty2, audit session 2 (uid 41001); pid 11 her second
//          terminal in the same session
//   pid 20 bob on :0, audit session 5 (uid 41002)
//   pid 30 a login without an audit session on tty3 (Unix session 30,
//          uid 41003)
//   pid 40 root on pts/0, audit session 9
class LogonSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSessionSourceForTesting(SessionSource::kLoginRecords);
    Add(10, 2, 41001);
    Add(11, 2, 41001);
    Add(20, 5, 41002);
    auto login = MakeFakeProcess(30, "/bin/login", "login");  // no audit session
    login.uid = 41003;
    m_proc.Add(login);
    Add(40, 9, 0);
    std::filesystem::remove(LoginRecordsFile());
  }
  void TearDown() override { SetSessionSourceForTesting(SessionSource::kAutomatic); }

  void Add(std::uint32_t pid, std::uint32_t audit, std::uint32_t uid) {
    auto p = MakeFakeProcess(pid, "/bin/login", "login");
    p.auditSession = audit;
    p.uid = uid;
    m_proc.Add(p);
  }

  FakeProc m_proc{testkit::MakeTempDir("proc")};
};

TEST_F(LogonSessionsTest, WithoutLoginRecordsNobodyIsLoggedOn) {
  std::vector<LogonSession> sessions{{}};
  EXPECT_EQ(ListLogonSessions(&sessions), ERROR_SUCCESS);
  EXPECT_TRUE(sessions.empty());
}

TEST_F(LogonSessionsTest, InteractiveSessionNeedsTheUserAndTheNumber) {
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}}));
  const struct {
    std::uint32_t uid;
    std::uint32_t number;
    bool interactive;
  } cases[] = {
      {41001, 2, true},   {41002, 5, true},
      {41001, 5, false},  // bob's session, not alice's
      {41002, 2, false},  // alice's session, not bob's
      {41003, 30, false}, // no login record for the session
      {41001, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInteractiveLogonSession(c.uid, c.number), c.interactive) << c.uid << " in " << c.number;
  }
}

TEST_F(LogonSessionsTest, EveryLiveLoginIsOneInteractiveSession) {
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"alice-x", "tty2", 10},
                                                      {"bob-x", ":0", 20},
                                                      {"alice-x", "pts/1", 11},  // alice's session again
                                                      {"carol-x", "tty4", 77},   // its login has ended
                                                      {"dave-x", "tty3", 30},
                                                      {"root", "pts/0", 40}}));
  std::vector<LogonSession> sessions;
  ASSERT_EQ(ListLogonSessions(&sessions), ERROR_SUCCESS);

  struct Expected {
    std::string id;
    std::uint32_t number;
    std::uint32_t uid;
    std::string user;
    std::string tty;
  };
  const Expected expected[] = {
      {"audit-2", 2, 41001, "alice-x", "tty2"},
      {"audit-5", 5, 41002, "bob-x", ":0"},
      {"unix-30", 30, 41003, "dave-x", "tty3"},  // no such account: the login process's user
      {"audit-9", 9, 0, "root", "pts/0"},
  };
  ASSERT_EQ(sessions.size(), std::size(expected));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(sessions[i].id, expected[i].id);
    EXPECT_EQ(sessions[i].number, expected[i].number);
    EXPECT_EQ(sessions[i].uid, expected[i].uid);
    EXPECT_EQ(sessions[i].user, expected[i].user);
    EXPECT_EQ(sessions[i].tty, expected[i].tty);
    EXPECT_TRUE(sessions[i].interactive);
    EXPECT_FALSE(sessions[i].remote);
  }
}

TEST_F(LogonSessionsTest, ARecordWhoseUserCannotBeToldIsLeftOut) {
  // Known to the process table only by its session: its status file is gone.
  std::filesystem::remove(m_proc.folder() / "20" / "status");
  ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"no-such-user-x", ":0", 20}, {"alice-x", "tty2", 10}}));
  std::vector<LogonSession> sessions;
  ASSERT_EQ(ListLogonSessions(&sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "audit-2");
}

// ---- which uids are people ------------------------------------------------------

class ServiceAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(LoginDefsFile()); }
  void TearDown() override { std::filesystem::remove(LoginDefsFile()); }

  static void WriteLoginDefs(const std::string& text) {
    std::filesystem::create_directories(LoginDefsFile().parent_path());
    std::ofstream(LoginDefsFile()) << text;
  }
};

TEST_F(ServiceAccountsTest, FirstLoginUidComesFromLoginDefs) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  } const cases[] = {
      {"UID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
      {"# UID_MIN 10\n  UID_MIN 2000   # people from here\n", 2000},
      {"UID_MINIMUM 5\nUID_MIN 1500\n", 1500},
      {"UID_MIN\n", kDefaultFirstLoginUid},
      {"UID_MIN 0x3e8\n", kDefaultFirstLoginUid},
      {"UID_MIN -5\n", kDefaultFirstLoginUid},
      {"UID_MIN 99999999999\n", kDefaultFirstLoginUid},
      {"UID_MAX 60000\n", kDefaultFirstLoginUid},
  };
  EXPECT_EQ(FirstLoginUid(), kDefaultFirstLoginUid);  // no file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteLoginDefs(c.text);
    EXPECT_EQ(FirstLoginUid(), c.expected);
  }
}

TEST_F(ServiceAccountsTest, RootDaemonsAndNobodyAreServiceAccounts) {
  WriteLoginDefs("UID_MIN 1000\n");
  struct Case {
    std::uint32_t uid;
    bool service;
  } const cases[] = {
      {0, true},     {1, true},           {999, true},         {1000, false},       {1001, false},
      {60001, false}, {65534, true},      {0xFFFFFFFEu, true}, {0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(IsServiceAccountUid(c.uid), c.service);
  }
  WriteLoginDefs("UID_MIN 5000\n");
  EXPECT_TRUE(IsServiceAccountUid(1001));
}

}  // namespace
}  // namespace platform::session
