// A household member's programs that run while she has no logon session, end
// to end: the service program (with its session watch over the login
// records) filtering a member, whom root's record names one, the parent's
// own account, whose client said his filtering is off, and an account that
// is no member, all three caught by the relay. What the member runs with no
// logon of hers (a program left running at her logout, a cron-style job
// that root starts as her) reaches nothing; the other two keep what they
// had, whenever the core meets them.
//
// Needs root (a network namespace, nftables, other uids); skips with the
// reason where it cannot run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/session/member_record.h"
#include "core/service/session/session_accounts.h"
#include "platform/base/unique_fd.h"
#include "platform/filestore/data_folder_layout.h"
#include "platform/folders/known_folders.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/testkit/wait_until.h"

namespace {

using namespace e2e;

// curl's exit codes for a connection the relay resets: 56 (receiving
// failed), 52 (empty reply) or 7 (could not connect), by when the reset met
// it.
bool Refused(const RunResult& result) {
  return (result.exitCode == 56 || result.exitCode == 52 || result.exitCode == 7) && result.output.empty();
}

class MemberLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    m_other = SecondUser(m_at);
    ASSERT_NE(m_other, 0u) << "no second test user";
    m_parent = ParentUser(m_at);
    ASSERT_NE(m_parent, 0u) << "no parent's test user";
    testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(m_at.uid) + " " +
                                                                    std::to_string(m_other) + " " +
                                                                    std::to_string(m_parent));
    // What root recorded of each in an earlier run: she is a member (her
    // first logon made her one); the parent logged on once too, and his
    // client, logged in at his account behind his password, said his
    // filtering is off; the other account is none. The parent's folder in
    // the data folder is what the core made at that logon.
    for (const std::uint32_t uid : {m_at.uid, m_other, m_parent}) {
      const std::wstring sid = core::service::UserSidOfUid(uid);
      m_recorded[uid] = core::service::ReadMembership(sid);
      m_hadFolder[uid] = fs::exists(platform::folders::MemberFolder(uid));
    }
    core::service::RecordMembership(core::service::UserSidOfUid(m_at.uid), core::service::Membership::kMember);
    core::service::RecordMembership(core::service::UserSidOfUid(m_other), core::service::Membership::kNone);
    core::service::RecordMembership(core::service::UserSidOfUid(m_parent), core::service::Membership::kUnfiltered);
    ASSERT_TRUE(platform::filestore::EnsureMemberFolder(platform::folders::DataFolder(), m_parent));
    // Her client (the fake one) serves her pipe and would let /ok.html
    // through: whatever reaches the origin of hers was not refused.
    m_client = StartFakeClient(m_at, m_questions);
    ASSERT_TRUE(m_client->running()) << ReadFile(m_at.root / "fakeclient.out");
  }
  void TearDown() override {
    StopCore();
    if (m_client) m_client->Stop();
    testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(m_at.uid));
    // The root as the test found it: the records and folders of the three.
    for (const auto& [uid, membership] : m_recorded) {
      core::service::RecordMembership(core::service::UserSidOfUid(uid), membership);
      std::error_code ignored;
      if (!m_hadFolder[uid]) fs::remove_all(platform::folders::MemberFolder(uid), ignored);
    }
  }

  void StopCore() {
    if (m_core) {
      EXPECT_EQ(m_core->Stop(), 0) << ReadFile(m_coreOut);
    }
    m_core.reset();
  }

  void SetLogons(const std::vector<platform::session::LoginRecord>& records) {
    ASSERT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(), records));
  }

  void StartCore() {
    const std::string journal = ReadFile(m_at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    m_core = std::make_unique<Background>(0, std::vector<std::string>{KS_CORE_PROGRAM}, Environment(),
                                          m_coreOut.string());
    ASSERT_TRUE(WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(m_coreOut);
  }

  // Waits until the core's log holds `line` more often than `before` times.
  bool WaitForLogLine(const std::string& line, std::size_t before) const {
    return testkit::WaitUntil([&] { return CountOf(CoreLog(), line) > before; }, kStartLimit);
  }
  static std::string CoreLog() { return ReadFile(core::service::CoreDebugLogPath(0)); }

  // True when a request whose target holds `tag` reached the origin.
  bool Reached(const std::string& tag) const {
    for (const std::string& request : m_at.server->Requests()) {
      if (request.find(tag) != std::string::npos) return true;
    }
    return false;
  }

  Installation& m_at = Installation::Get();
  std::uint32_t m_other = 0;
  std::uint32_t m_parent = 0;
  std::map<std::uint32_t, core::service::Membership> m_recorded;
  std::map<std::uint32_t, bool> m_hadFolder;
  fs::path m_questions = UserWritableFolder() / "questions.log";
  std::unique_ptr<Background> m_client;
  fs::path m_coreOut = m_at.root / "member-logon-core.out";
  std::unique_ptr<Background> m_core;
};

// A program of hers that outlives her logon: it fetches each URL written to
// its FIFO and notes curl's exit code and the answer's status.
class LeftRunning {
 public:
  LeftRunning(std::uint32_t uid, const fs::path& folder)
      : m_fifo(folder / "urls"), m_out(folder / "fetched"),
        m_process(uid,
                  {"/bin/bash", "-c",
                   "while read -r url < \"$1\"; do\n"
                   "  code=$(/usr/bin/curl -s -o /dev/null -w '%{http_code}' --max-time 10 \"$url\"); rc=$?\n"
                   "  echo \"$rc $code\" >> \"$2\"\n"
                   "done",
                   "left-running", m_fifo.string(), m_out.string()},
                  Environment(), "/dev/null") {}

  static fs::path MakeFolder() {
    const fs::path folder = UserWritableFolder();
    mkfifo((folder / "urls").c_str(), 0666);
    chmod((folder / "urls").c_str(), 0666);
    return folder;
  }

  // Has it fetch `url`; "<curl's exit code> <status>", or empty when it
  // did not answer in time.
  std::string Fetch(const std::string& url) {
    platform::UniqueFd fifo;
    // Opens once the program waits for the next URL.
    if (!testkit::WaitUntil(
            [&] {
              fifo.Reset(open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
              return fifo.Valid();
            },
            kStartLimit)) {
      return {};
    }
    const std::string line = url + "\n";
    const bool written = write(fifo.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    fifo.Reset();
    if (!written) return {};
    ++m_asked;
    std::string text;
    testkit::WaitUntil([&] { return CountOf(text = ReadFile(m_out), "\n") >= m_asked; }, kStartLimit);
    if (CountOf(text, "\n") < m_asked) return {};
    text.pop_back();
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }

 private:
  fs::path m_fifo;
  fs::path m_out;
  Background m_process;
  std::size_t m_asked = 0;
};

bool RefusedFetch(const std::string& outcome) {
  return outcome == "56 000" || outcome == "52 000" || outcome == "7 000";
}

// No account of the household is logged on (after a restart, say): the
// member's requests, the blocked one and the allowed one, are refused before
// anything reaches the origin or her client is asked, and the core's log
// says why; the parent's own account and the account that is no member pass
// as they did, each request of theirs alike. Another account at the console
// (root's) changes none of it, and the core makes nothing for the accounts
// it meets: no record, no folder.
TEST_F(MemberLogonTest, WithNoLogonOnlyAMembersRequestsAreRefused) {
  const std::size_t logBefore = CoreLog().size();
  Background console(0, {"/bin/sleep", "100000"}, Environment(), "/dev/null");
  struct Situation {
    const char* what;
    std::vector<platform::session::LoginRecord> logons;
  } const situations[] = {
      {"nobody logged on", {}},
      {"root logged on at the console", {{"root", "tty1", static_cast<std::uint32_t>(console.pid())}}},
  };
  struct Row {
    const char* what;
    std::uint32_t uid;
    const char* path;
    bool refused;
  } const rows[] = {
      {"the member's allowed page", m_at.uid, "/ok.html?by=member", true},
      {"the member's blocked page", m_at.uid, "/blocked.html?by=member", true},
      {"the parent's page", m_parent, "/ok.html", false},
      {"the parent's page the member may not see", m_parent, "/blocked.html", false},
      {"the other account's page", m_other, "/ok.html", false},
      {"the other account's page the member may not see", m_other, "/blocked.html", false},
  };
  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.what);
    SetLogons(situation.logons);
    StartCore();
    const std::size_t questions = CountOf(ReadFile(m_questions), "question ");
    for (const Row& row : rows) {
      // The first request of the account and the next one meet the same
      // answer, however soon after the first the next comes.
      for (const char* request : {"first", "next"}) {
        const RunResult result = Curl(row.uid, "/usr/bin/curl", Url(m_at, row.path));
        if (row.refused) {
          EXPECT_TRUE(Refused(result)) << row.what << ", " << request << ": " << result.exitCode << "\n"
                                       << result.output;
        } else {
          EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << row.what << ", " << request << "\n"
                                                                        << result.output;
        }
      }
    }
    EXPECT_EQ(CountOf(ReadFile(m_questions), "question "), questions) << ReadFile(m_questions);
    StopCore();
  }
  EXPECT_FALSE(Reached("by=member"));
  const std::string log = CoreLog().substr(logBefore);
  EXPECT_NE(log.find("No session of this member.So refusing it. S-1-22-1-" + std::to_string(m_at.uid)),
            std::string::npos);
  for (const std::uint32_t uid : {m_parent, m_other}) {
    EXPECT_EQ(log.find("refusing it. S-1-22-1-" + std::to_string(uid)), std::string::npos) << uid;
  }
  EXPECT_EQ(core::service::ReadMembership(core::service::UserSidOfUid(m_other)), core::service::Membership::kNone);
  EXPECT_EQ(core::service::ReadMembership(core::service::UserSidOfUid(m_parent)),
            core::service::Membership::kUnfiltered);
  if (!m_hadFolder[m_other]) {
    EXPECT_FALSE(fs::exists(platform::folders::MemberFolder(m_other)));
  }
}

// Her logon ends while a program of hers runs on, and a job of hers starts
// later outside any session: from her logoff on, both are refused, and so is
// what the program still held open; her next logon lets her filter decide
// again.
TEST_F(MemberLogonTest, WhatOutlivesHerLogonAndHerJobsAfterItAreRefused) {
  auto logon = std::make_unique<Background>(m_at.uid, std::vector<std::string>{"/bin/sleep", "100000"},
                                            Environment(), "/dev/null");
  SetLogons({{kUserName, "pts/5", static_cast<std::uint32_t>(logon->pid())}});
  StartCore();

  LeftRunning program(m_at.uid, LeftRunning::MakeFolder());
  EXPECT_EQ(program.Fetch(Url(m_at, "/ok.html")), "0 200");
  const std::string request = "GET /ok.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  PausingHttpClient keptOpen(m_at.uid, m_at.server->port(), request, request);
  const std::string first = keptOpen.WaitForFirstAnswer();
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;

  // She logs out; what she started runs on. The core has ended what it
  // held open once it says so.
  const std::string ended = "BkwCore - connections of a member without a logon ended: S-1-22-1-" +
                            std::to_string(m_at.uid);
  const std::size_t logoffs = CountOf(CoreLog(), ended);
  SetLogons({});
  logon->Stop();
  ASSERT_TRUE(WaitForLogLine(ended, logoffs)) << CoreLog();

  const std::size_t reached = m_at.server->Requests().size();
  for (const char* path : {"/ok.html?by=left-running", "/blocked.html?by=left-running"}) {
    const std::string outcome = program.Fetch(Url(m_at, path));
    EXPECT_TRUE(RefusedFetch(outcome)) << path << ": " << outcome;
  }
  const auto second = keptOpen.Continue();
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.second, "");
  EXPECT_NE(second.secondError, 0);
  // A cron-style job: root starts it as her, in no session of hers.
  const RunResult job = Curl(m_at.uid, "/usr/bin/curl", Url(m_at, "/ok.html?by=job"));
  EXPECT_TRUE(Refused(job)) << job.exitCode << "\n" << job.output;
  EXPECT_EQ(m_at.server->Requests().size(), reached);
  EXPECT_FALSE(Reached("by=left-running"));
  EXPECT_FALSE(Reached("by=job"));

  // Her next logon: her filter decides again, for the program left running
  // too.
  const std::size_t logons = CountOf(CoreLog(), "Logging ON");
  logon = std::make_unique<Background>(m_at.uid, std::vector<std::string>{"/bin/sleep", "100000"}, Environment(),
                                       "/dev/null");
  SetLogons({{kUserName, "pts/5", static_cast<std::uint32_t>(logon->pid())}});
  ASSERT_TRUE(WaitForLogLine("Logging ON", logons)) << CoreLog();
  EXPECT_EQ(program.Fetch(Url(m_at, "/ok.html")), "0 200");
  ExpectDeniedPage(CurlBlocked(m_at.uid, Url(m_at, "/blocked.html")));
}

}  // namespace
