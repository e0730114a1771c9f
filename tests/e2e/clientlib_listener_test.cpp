// The core asking a user's questions through the core client interface
// library, end to end: inside the test's network namespace the core service
// program runs, and a small client program, started for the test user the
// way the suite starts a user's client (core/service/client/client_start.h),
// loads the signed library through the platform-library loader and answers
// URL checks from a table on the listener pipe it was handed. curl as that
// user gets the denied page for a blocked URL.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/client_start.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/testkit/wait_until.h"

namespace {

using namespace e2e;

// The user's client through the library: the same answers as the common
// fake client's, from a table of patterns.
pid_t StartTableClient(const Installation& at, const fs::path& log) {
  const fs::path libraries = at.programs / "clientlib";
  testkit::InstallSignedLibrary(KS_NRVBKWCORE_LIBRARY, libraries);
  const std::string library = (libraries / fs::path(KS_NRVBKWCORE_LIBRARY).filename()).string();
  std::vector<std::string> argv = {KS_TABLECLIENT_PROGRAM, "--library", library, "--log", log.string()};
  for (const char* rule : {"PX:getclientstate=>65540", "PX:queryautologin=>PX:Y", "PX:categorizessl=>PX:N",
                           "EM:\\?,=>EM:N", "PX:packetrules=>0", "PX:packetwatch=>0", "AR:.*=>AR:ok",
                           "AB:.*=>AB:N", ".*/blocked\\.html.*=>Y cat&cat=3,#"}) {
    argv.push_back("--rule");
    argv.push_back(rule);
  }
  argv.insert(argv.end(), {"--default", "N allowx#"});
  LogOnUser(at);
  std::int32_t pid = 0;
  EXPECT_EQ(core::service::StartClientProgram(at.uid, KS_TABLECLIENT_PROGRAM, argv, Environment(), &pid),
            platform::launch::LaunchResult::Ok);
  testkit::WaitUntil([&] {
    return ReadFile(log).find("listening") != std::string::npos || pid <= 0 || kill(pid, 0) != 0;
  });
  return pid;
}

TEST(ClientLibraryEndToEnd, TheCoreAsksTheUsersClientThroughTheLibraryAndCurlGetsTheDeniedPage) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  const fs::path log = UserWritableFolder() / "questions.log";
  const pid_t client = StartTableClient(at, log);
  ASSERT_GT(client, 0);
  ASSERT_NE(ReadFile(log).find("listening"), std::string::npos) << ReadFile(log);

  const std::string journal = ReadFile(at.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  {
    Background service(0, {KS_CORE_PROGRAM}, Environment(), (at.root / "clientlib-core.out").string());
    ASSERT_TRUE(WaitForFiltering(at, starts + 1, policies + 1)) << ReadFile(at.root / "clientlib-core.out");

    const auto ok = Curl(at.uid, "/usr/bin/curl", Url(at, "/ok.html"));
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_NE(ok.output.find("<html>ok page</html>"), std::string::npos) << ok.output;
    ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));
    const std::string questions = ReadFile(log);
    EXPECT_NE(questions.find("/blocked.html"), std::string::npos) << questions;
    EXPECT_NE(questions.find("/ok.html"), std::string::npos) << questions;

    EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "clientlib-core.out");
  }
  // Not this program's child: ended by its pid, as a logout ends it.
  EXPECT_EQ(kill(client, SIGTERM), 0);
}

}  // namespace
