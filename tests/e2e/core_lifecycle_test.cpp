// The service program's life, end to end, in the namespace of the core's
// end-to-end tests: its stop passes nothing undecided and does not wait for a
// client that does not answer, and a second core that cannot catch the
// users' connections refuses to run instead of looking healthy.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/main/core_service.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using e2e::CountOf;
using e2e::CurlBlocked;
using e2e::Environment;
using e2e::ExpectDeniedPage;
using e2e::Installation;
using e2e::ReadFile;
using e2e::StartFakeClient;
using e2e::TableExists;
using e2e::Url;
using e2e::UserWritableFolder;
using e2e::WaitForFiltering;

// Far below systemd's 90 s for a stop, yet generous for a loaded machine.
constexpr auto kStopBound = std::chrono::seconds(30);

// The service program as root, filtering once it returns.
class RunningService {
 public:
  RunningService(const Installation& at, const std::string& name) : m_at(at), m_name(name) {
    const std::string journal = ReadFile(at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    m_process = std::make_unique<e2e::Background>(0, std::vector<std::string>{KS_CORE_PROGRAM}, Environment(),
                                                 Out().string(), Err().string());
    m_filtering = WaitForFiltering(at, starts + 1, policies + 1);
  }

  bool filtering() const { return m_filtering; }
  e2e::Background& process() { return *m_process; }
  fs::path Out() const { return m_at.root / (m_name + ".out"); }
  fs::path Err() const { return m_at.root / (m_name + ".err"); }
  std::string Output() const { return ReadFile(Out()) + ReadFile(Err()); }

 private:
  const Installation& m_at;
  const std::string m_name;
  std::unique_ptr<e2e::Background> m_process;
  bool m_filtering = false;
};

// Waits until `file` holds `text` `count` times.
bool WaitForText(const fs::path& file, const std::string& text, std::size_t count = 1) {
  return testkit::WaitUntil([&] { return CountOf(ReadFile(file), text) >= count; });
}

// While the service stops, connections it relayed are used again: none may
// carry the blocked page, also while a question that the client never
// answers holds a decision, and that question must not hold the stop.
TEST(CoreLifecycleTest, TheStopPassesNoBlockedPageAndDoesNotWaitForASilentClient) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  const fs::path questions = UserWritableFolder() / "questions.log";
  auto client = StartFakeClient(at, questions, /*silentForOtherUrls=*/true);
  ASSERT_TRUE(client->running());
  RunningService service(at, "core-stop");
  ASSERT_TRUE(service.filtering()) << service.Output() << ReadFile(at.journal);

  // Kept-alive connections of the user, through the relay, each allowed once.
  const std::string ok = "GET /ok.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string blocked = "GET /blocked.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<e2e::PausingHttpClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<e2e::PausingHttpClient>(at.uid, at.server->port(), ok, blocked));
    const std::string first = open.back()->WaitForFirstAnswer();
    ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  }
  // A request whose question the client never answers.
  e2e::Background waiting(at.uid, {"/usr/bin/curl", "-s", "-i", "--max-time", "120", Url(at, "/slow.html")},
                          Environment(), (at.root / "slow.out").string());
  ASSERT_TRUE(WaitForText(questions, "/slow.html")) << ReadFile(questions);

  // The connections are used again once the plug-in is on its way out of
  // the engine, while the redirect table still catches them.
  const fs::path debugLog = core::service::CoreDebugLogPath(0);
  const std::string leaving = "CPyrolithPlugin::UnregisterWithPyrolith()";
  const std::size_t left = CountOf(ReadFile(debugLog), leaving);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(service.process().pid(), SIGTERM), 0);
  EXPECT_TRUE(WaitForText(debugLog, leaving, left + 1));
  // Each second request is reset (or, once the relay has stopped, its
  // connection ends); whichever, the blocked page never comes back.
  for (auto& connection : open) {
    const auto outcome = connection->Continue();
    EXPECT_EQ(outcome.second.find("secret page"), std::string::npos) << outcome.second;
  }
  const int exitCode = service.process().WaitForExit(std::chrono::seconds(150));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(exitCode, 0) << service.Output();
  EXPECT_LT(took, kStopBound) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_FALSE(TableExists()) << "the redirect table outlived the service";
  // What a stop leaves, deliberately: the plug-in's policy is gone, so the
  // user's new connections go straight out, unfiltered until the next start.
  // (curl's limit only ends a failing run: the page comes at once.)
  const auto after = e2e::Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"), 60);
  EXPECT_NE(after.output.find("secret page"), std::string::npos) << after.output;
}

// A core killed outright leaves what a stop leaves: the kernel drops the
// redirect table with the process, and the user's connections go straight
// out until the next start (which systemd makes two seconds later).
TEST(CoreLifecycleTest, AKilledCoreLeavesWhatAStopLeaves) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  auto client = StartFakeClient(at, UserWritableFolder() / "questions.log");
  ASSERT_TRUE(client->running());
  RunningService service(at, "core-kill");
  ASSERT_TRUE(service.filtering()) << service.Output() << ReadFile(at.journal);
  ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));
  ASSERT_TRUE(TableExists());

  ASSERT_EQ(kill(service.process().pid(), SIGKILL), 0);
  EXPECT_EQ(service.process().WaitForExit(std::chrono::seconds(60)), -1);
  EXPECT_FALSE(TableExists()) << "the redirect table outlived the killed service";
  // (curl's limit only ends a failing run: the page comes at once.)
  const auto after = e2e::Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"), 60);
  EXPECT_NE(after.output.find("secret page"), std::string::npos) << after.output;
}

TEST(CoreLifecycleTest, ASecondCoreRefusesToRunAndTheFirstKeepsFiltering) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  auto client = StartFakeClient(at, UserWritableFolder() / "questions.log");
  ASSERT_TRUE(client->running());
  RunningService first(at, "core-first");
  ASSERT_TRUE(first.filtering()) << first.Output() << ReadFile(at.journal);

  e2e::Background second(0, {KS_CORE_PROGRAM}, Environment(), (at.root / "core-second.out").string(),
                         (at.root / "core-second.err").string());
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(60)), core::service::kExitCannotFilter)
      << ReadFile(at.root / "core-second.out") << ReadFile(at.root / "core-second.err");
  EXPECT_NE(ReadFile(at.root / "core-second.err").find("NrvBkwCore - cannot filter"), std::string::npos)
      << ReadFile(at.root / "core-second.err");
  EXPECT_NE(ReadFile(core::service::CoreDebugLogPath(0)).find("the firewall engine cannot intercept connections"),
            std::string::npos);

  EXPECT_TRUE(first.process().running()) << first.Output();
  EXPECT_TRUE(TableExists());
  ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));
  EXPECT_EQ(first.process().Stop(std::chrono::seconds(60)), 0) << first.Output();
}

}  // namespace
