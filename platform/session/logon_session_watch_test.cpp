#include "platform/session/logon_session_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/folders/known_folders.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/session/login_records.h"
#include "platform/session/session_source.h"
#include "tests/testkit/test_root.h"

namespace platform::session {
namespace {

using process::FakeProc;
using process::MakeFakeProcess;

LogonSession Session(std::string id, std::uint32_t uid, std::string tty = "tty1") {
  LogonSession s;
  s.id = std::move(id);
  s.uid = uid;
  s.interactive = true;
  s.tty = std::move(tty);
  return s;
}

TEST(DiffLogonSessionsTest, ReportsLogoffsThenLogonsInListOrder) {
  const LogonSession a = Session("1", 1001);
  const LogonSession b = Session("2", 1002);
  const LogonSession c = Session("3", 1003);
  const LogonSession aMoved = Session("1", 1001, "pts/4");  // same logon, other tty
  const LogonSession aReused = Session("1", 1009);          // the id now names another user's logon
  struct Case {
    const char* name;
    std::vector<LogonSession> before;
    std::vector<LogonSession> after;
    std::vector<std::pair<DWORD, std::string>> expected;  // event, session id
  } const cases[] = {
      {"nothing changed", {a, b}, {b, a}, {}},
      {"a logon", {a}, {a, c}, {{WTS_SESSION_LOGON, "3"}}},
      {"a logoff", {a, b}, {b}, {{WTS_SESSION_LOGOFF, "1"}}},
      {"both", {a, b}, {c, b}, {{WTS_SESSION_LOGOFF, "1"}, {WTS_SESSION_LOGON, "3"}}},
      {"everyone left", {a, b}, {}, {{WTS_SESSION_LOGOFF, "1"}, {WTS_SESSION_LOGOFF, "2"}}},
      {"a tty change is no logon", {a}, {aMoved}, {}},
      {"another user under the id", {a}, {aReused}, {{WTS_SESSION_LOGOFF, "1"}, {WTS_SESSION_LOGON, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changes = DiffLogonSessions(c.before, c.after);
    ASSERT_EQ(changes.size(), c.expected.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].eventType, c.expected[i].first);
      EXPECT_EQ(changes[i].session.id, c.expected[i].second);
    }
  }
  const auto reused = DiffLogonSessions({a}, {aReused});
  EXPECT_EQ(reused[0].session.uid, 1001u);  // the logoff names the user who left
  EXPECT_EQ(reused[1].session.uid, 1009u);
}

// The watch on the login records of a made-up machine: alice (pid 10, audit
// session 2, uid 41001) and bob (pid 20, audit session 5, uid 41002).
class LogonSessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSessionSourceForTesting(SessionSource::kLoginRecords);
    for (auto [pid, audit, uid] : {std::tuple{10u, 2u, 41001u}, std::tuple{20u, 5u, 41002u}}) {
      auto p = MakeFakeProcess(pid, "/bin/login", "login");
      p.auditSession = audit;
      p.uid = uid;
      m_proc.Add(p);
    }
    std::filesystem::remove_all(LoginRecordsFile().parent_path());
  }
  void TearDown() override {
    m_watch.Stop();
    SetSessionSourceForTesting(SessionSource::kAutomatic);
  }

  // Replaced whole, as a reader must never see half a file.
  static void PutRecords(const std::vector<LoginRecord>& records) {
    const auto file = LoginRecordsFile();
    const auto temporary = file.parent_path() / "utmp.new";
    ASSERT_TRUE(WriteLoginRecords(temporary, records));
    std::filesystem::rename(temporary, file);
  }

  bool Start(DWORD pollMs = LogonSessionWatch::kDefaultPollMs) {
    return m_watch.Start(
        [this](const LogonSessionChange& change) {
          std::lock_guard guard(m_lock);
          m_changes.push_back(change);
          m_changed.notify_all();
        },
        pollMs);
  }

  // The changes once `count` have come (a bound, not a timing: a change
  // normally comes at once).
  std::vector<LogonSessionChange> WaitForChanges(std::size_t count) {
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_changes.size() >= count; });
    return m_changes;
  }

  FakeProc m_proc{testkit::MakeTempDir("proc")};
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<LogonSessionChange> m_changes;
  LogonSessionWatch m_watch;
};

TEST_F(LogonSessionWatchTest, ReportsLogonsAndLogoffsOfTheLoginRecords) {
  PutRecords({{"alice-x", "tty2", 10}});
  ASSERT_TRUE(Start());
  EXPECT_TRUE(m_watch.IsRunning());
  EXPECT_FALSE(Start());  // once only

  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  auto changes = WaitForChanges(1);
  ASSERT_EQ(changes.size(), 1u);  // alice was there at the start
  EXPECT_EQ(changes[0].eventType, WTS_SESSION_LOGON);
  EXPECT_EQ(changes[0].session.id, "audit-5");
  EXPECT_EQ(changes[0].session.uid, 41002u);

  PutRecords({{"bob-x", ":0", 20}});
  changes = WaitForChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].eventType, WTS_SESSION_LOGOFF);
  EXPECT_EQ(changes[1].session.id, "audit-2");

  m_watch.Stop();
  EXPECT_FALSE(m_watch.IsRunning());
  PutRecords({});
  EXPECT_EQ(m_changes.size(), 2u);  // nothing after Stop
}

TEST_F(LogonSessionWatchTest, PollsWhereTheRecordsFolderCannotBeWatched) {
  // No folder to watch at the start: the watch reads the records every 20 ms.
  ASSERT_FALSE(std::filesystem::exists(LoginRecordsFile().parent_path()));
  ASSERT_TRUE(Start(20));
  std::filesystem::create_directories(LoginRecordsFile().parent_path());
  PutRecords({{"alice-x", "tty2", 10}});
  const auto changes = WaitForChanges(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].eventType, WTS_SESSION_LOGON);
  EXPECT_EQ(changes[0].session.id, "audit-2");
}

TEST_F(LogonSessionWatchTest, ALoginThatEndsUncleanlyIsALogoff) {
  PutRecords({{"alice-x", "tty2", 10}, {"bob-x", ":0", 20}});
  ASSERT_TRUE(Start(20));
  // bob's login process dies without its record being updated; the next
  // look (the poll) notices.
  m_proc.Remove(20);
  const auto changes = WaitForChanges(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].eventType, WTS_SESSION_LOGOFF);
  EXPECT_EQ(changes[0].session.id, "audit-5");
}

}  // namespace
}  // namespace platform::session
