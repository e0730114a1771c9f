// The redirect table's life in a private network namespace: installed,
// replaced, removed, and gone with a killed relay. Needs root; skipped with
// the reason otherwise.
#include "platform/netfilter/redirect_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/redirect_batch.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/testing/nft_session.h"

namespace platform::netfilter {
namespace {

using testing::ClientProcess;
using testing::EchoServer;
using testing::EnterPrivateNetwork;
using testing::RecordingHandler;
using testing::UnusedOrdinaryUid;

class RedirectTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why_not = EnterPrivateNetwork();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    std::string error;
    m_session = NftSession::Open(&error);
    ASSERT_NE(m_session, nullptr) << error;
    m_rules.relay_port = 4040;
    m_rules.uids = {UnusedOrdinaryUid()};
  }

  // A table of the name, made by a session that is gone, as a run before
  // this kernel knew owned tables would leave it.
  void LeaveStaleTable() {
    std::string error;
    auto other = NftSession::Open(&error);
    ASSERT_NE(other, nullptr) << error;
    const NftResult made = other->Run("add table inet kinshield\nadd chain inet kinshield stale\n");
    ASSERT_TRUE(made.ok) << made.error;
  }

  std::string Listing() { return m_session->Run("list table inet kinshield\n").output; }

  std::unique_ptr<NftSession> m_session;
  RedirectRules m_rules;
};

TEST_F(RedirectTableTest, InstallsOwnedTableAndRemovesIt) {
  {
    RedirectTable table;
    std::string error;
    ASSERT_TRUE(table.Install(m_rules, &error)) << error;
    EXPECT_TRUE(table.installed());
    EXPECT_TRUE(m_session->HasTable("kinshield"));
    EXPECT_NE(Listing().find("redirect to :4040"), std::string::npos);

    // Installing again replaces, and a failed install keeps the old rules.
    m_rules.relay_port = 4041;
    ASSERT_TRUE(table.Install(m_rules, &error)) << error;
    RedirectRules bad = m_rules;
    bad.uids = {0};
    EXPECT_FALSE(table.Install(bad, &error));
    EXPECT_NE(error.find("uid 0"), std::string::npos) << error;
    EXPECT_NE(Listing().find("redirect to :4041"), std::string::npos);
    EXPECT_EQ(Listing().find("4040"), std::string::npos);

    ASSERT_TRUE(table.Remove(&error)) << error;
    EXPECT_FALSE(m_session->HasTable("kinshield"));
    ASSERT_TRUE(table.Install(m_rules, &error)) << error;
  }
  // The destructor removed it.
  EXPECT_FALSE(m_session->HasTable("kinshield"));
}

// Our netlink messages must make exactly the table that nft makes of the
// script for the same rules, as nft itself lists them back.
TEST_F(RedirectTableTest, MessagesMakeTheTableThatNftMakesOfTheScript) {
  struct Case {
    const char* name;
    void (*change)(RedirectRules&);
    bool owned;
  };
  const Case cases[] = {
      {"listed uids, owned", [](RedirectRules& r) { r.uids = {1005, 1001, 1005}; }, true},
      {"one uid, not owned", [](RedirectRules& r) { r.uids = {1001}; }, false},
      {"every ordinary uid", [](RedirectRules& r) { r.uids.clear(); r.ordinary_users = {1500, 2500}; }, true},
      {"IPv6 too, listed uids", [](RedirectRules& r) { r.uids = {1001, 1002}; r.redirect_ipv6 = true; }, true},
      {"IPv6 too, range", [](RedirectRules& r) { r.uids.clear(); r.redirect_ipv6 = true; }, false},
      {"other port and mark", [](RedirectRules& r) { r.relay_port = 65535; r.bypass_mark = 0x80000001; }, true},
  };
  const auto listing = [](NftSession& session, const std::string& table) {
    const NftResult listed = session.Run("list table inet " + table + "\n");
    EXPECT_TRUE(listed.ok) << listed.error;
    return listed.output;
  };
  const auto renamed = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectRules rules = m_rules;
    c.change(rules);
    ASSERT_EQ(ValidateRedirectRules(rules), "");
    {
      std::string error;
      auto ours = NfTablesSocket::Open(&error);
      ASSERT_NE(ours, nullptr) << error;
      auto theirs = NftSession::Open(&error);
      ASSERT_NE(theirs, nullptr) << error;
      rules.table_name = "ours";
      ASSERT_TRUE(ours->Commit(BuildRedirectBatch(rules, c.owned), &error)) << error;
      ASSERT_TRUE(ours->Commit(BuildNatCompanionBatch("ours"), &error)) << error;
      rules.table_name = "theirs";
      const NftResult made = theirs->Run(BuildRedirectScript(rules, c.owned) + BuildNatCompanionScript("theirs"));
      ASSERT_TRUE(made.ok) << made.error;

      const std::string expected = renamed(listing(*theirs, "theirs"), "theirs", "ours");
      EXPECT_NE(expected.find("redirect to :"), std::string::npos) << expected;
      EXPECT_EQ(listing(*theirs, "ours"), expected);
      EXPECT_EQ(listing(*theirs, "ours_nat"), renamed(listing(*theirs, "theirs_nat"), "theirs", "ours"));

      // Replacing our owned table needs its flags named again.
      if (c.owned) {
        rules.table_name = "ours";
        EXPECT_TRUE(ours->Commit(BuildRedirectBatch(rules, true, /*replacing_owned=*/true), &error)) << error;
        EXPECT_EQ(listing(*theirs, "ours"), expected);
      }
      ASSERT_TRUE(ours->Commit(BuildRemoveBatch("ours", c.owned), &error)) << error;
      ASSERT_TRUE(ours->Commit(BuildRemoveBatch("ours_nat"), &error)) << error;
      EXPECT_FALSE(ours->HasTable("ours"));
    }
    // Owned tables went with their sockets; the others are removed here.
    ASSERT_TRUE(m_session->Run(BuildRemoveScript("theirs") + BuildRemoveScript("theirs_nat")).ok);
  }
}

TEST_F(RedirectTableTest, InstallReplacesAStaleTable) {
  LeaveStaleTable();
  ASSERT_NE(Listing().find("chain stale"), std::string::npos);

  RedirectTable table;
  std::string error;
  ASSERT_TRUE(table.Install(m_rules, &error)) << error;
  EXPECT_EQ(Listing().find("chain stale"), std::string::npos);
  EXPECT_NE(Listing().find("chain output"), std::string::npos);
}

TEST_F(RedirectTableTest, RemoveStaleClearsALeftoverAndIgnoresNone) {
  std::string error;
  EXPECT_TRUE(RedirectTable::RemoveStale("kinshield", &error)) << error;
  LeaveStaleTable();
  EXPECT_TRUE(RedirectTable::RemoveStale("kinshield", &error)) << error;
  EXPECT_FALSE(m_session->HasTable("kinshield"));
  EXPECT_FALSE(RedirectTable::RemoveStale("bad name;", &error));
}

// A program that the relay starts must not hold the table's socket: the
// table has to go with the relay even while that program lives on.
TEST_F(RedirectTableTest, ProgramsStartedByTheRelayDoNotKeepItsTable) {
  UniqueFd readyRead, readyWrite;
  ASSERT_TRUE(OpenPipe(readyRead, readyWrite));
  const pid_t relay_pid = fork();
  if (relay_pid == 0) {
    readyRead.Reset();
    RedirectTable table;
    pid_t started = -1;
    UniqueFd execedRead, execedWrite;
    if (table.Install(m_rules) && table.owned() && OpenPipe(execedRead, execedWrite, O_CLOEXEC)) {
      started = fork();
      if (started == 0) {
        CloseInChild(execedRead.Get());
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
      }
      // The pipe's end closes when the program has replaced the fork, which
      // until then holds every descriptor of the relay.
      execedWrite.Reset();
      char none;
      while (read(execedRead.Get(), &none, 1) < 0 && errno == EINTR) {
      }
    }
    [[maybe_unused]] ssize_t w = write(readyWrite.Get(), &started, sizeof started);
    for (;;) pause();
  }
  readyWrite.Reset();
  pid_t started = -1;
  ASSERT_EQ(read(readyRead.Get(), &started, sizeof started), static_cast<ssize_t>(sizeof started));
  readyRead.Reset();
  if (started <= 0) {
    kill(relay_pid, SIGKILL);
    waitpid(relay_pid, nullptr, 0);
    GTEST_SKIP() << "this kernel makes no owned tables";
  }
  EXPECT_TRUE(m_session->HasTable("kinshield"));
  kill(relay_pid, SIGKILL);
  waitpid(relay_pid, nullptr, 0);
  EXPECT_FALSE(m_session->HasTable("kinshield"));
  kill(started, SIGKILL);
}

// A relay killed with SIGKILL runs no cleanup: the kernel must drop its
// owned table, a second relay must not take over the table of a live one,
// and a new start must work whatever is left.
TEST_F(RedirectTableTest, KilledRelayLeavesNoRedirectBehind) {
  const uid_t uid = UnusedOrdinaryUid();
  UniqueFd readyRead, readyWrite;
  ASSERT_TRUE(OpenPipe(readyRead, readyWrite));
  // Forked while this process has no other threads, so the child may start
  // its own.
  const pid_t relay_pid = fork();
  if (relay_pid == 0) {
    readyRead.Reset();
    RecordingHandler handler;
    OutboundInterceptor interceptor(&handler);
    InterceptorConfig config;
    config.note_connects = false;  // nothing attached outside the test's namespace
    config.uids = {uid};
    const char ok = interceptor.Start(config) ? (interceptor.table_owned() ? 'o' : 'p') : 'x';
    [[maybe_unused]] ssize_t w = write(readyWrite.Get(), &ok, 1);
    for (;;) pause();
  }
  readyWrite.Reset();
  char state = 0;
  ASSERT_EQ(read(readyRead.Get(), &state, 1), 1);
  readyRead.Reset();
  ASSERT_NE(state, 'x');
  EXPECT_TRUE(m_session->HasTable("kinshield"));

  RedirectTable rival;
  std::string error;
  if (state == 'o') {
    EXPECT_FALSE(rival.Install(m_rules, &error));
  }

  kill(relay_pid, SIGKILL);
  waitpid(relay_pid, nullptr, 0);
  if (state == 'o') {
    EXPECT_FALSE(m_session->HasTable("kinshield"));
  }

  RecordingHandler handler;
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;  // nothing attached outside the test's namespace
  config.uids = {uid};
  ASSERT_TRUE(interceptor.Start(config, &error)) << error;
  EchoServer server;
  EXPECT_EQ(ClientProcess(uid, server.endpoint(), "again").Finish().received, "again");
  EXPECT_EQ(handler.WaitForConnects(1).size(), 1u);
  interceptor.Stop();
  EXPECT_FALSE(m_session->HasTable("kinshield"));
}

}  // namespace
}  // namespace platform::netfilter
