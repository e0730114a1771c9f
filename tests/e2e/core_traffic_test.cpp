// The core filtering a Linux user's real TCP traffic, end to end: inside a
// network namespace of its own, the test starts the core (the engine's
// control library with its relay, the firewall plug-in, the session manager),
// runs the user's fake client as that user, and sends real requests with
// curl as the user and as root to a loopback HTTP server.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/service/plugin/pyrolith_plugin.h"
#include "tests/e2e/core_e2e_support.h"

namespace {

using namespace e2e;

TEST_F(CoreTrafficTest, UserGetsTheDeniedPageForABlockedUrlAndRootIsNotAsked) {
  const auto ok = Curl(m_at.uid, "/usr/bin/curl", Url(m_at, "/ok.html"));
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.output;
  EXPECT_NE(ok.output.find("<html>ok page</html>"), std::string::npos) << ok.output;

  ExpectDeniedPage(CurlBlocked(m_at.uid, Url(m_at, "/blocked.html")));
  EXPECT_NE(Questions().find("/blocked.html"), std::string::npos) << Questions();

  const std::size_t asked = CountOf(Questions(), "question ");
  for (const char* path : {"/ok.html", "/blocked.html"}) {
    const auto asRoot = Curl(0, "/usr/bin/curl", Url(m_at, path));
    EXPECT_EQ(asRoot.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << "\n" << asRoot.output;
  }
  EXPECT_EQ(CountOf(Questions(), "question "), asked) << Questions();
}

TEST_F(CoreTrafficTest, AProgramTheClientBlocksIsReset) {
  const std::size_t served = m_at.server->Requests().size();
  const auto blocked = Curl(m_at.uid, (m_at.programs / "blockedapp").string(), Url(m_at, "/ok.html"));
  // curl: 56 "failure in receiving network data" (the reset), 52 "empty
  // reply" or 7 "failed to connect", by when the reset met it.
  EXPECT_TRUE(blocked.exitCode == 56 || blocked.exitCode == 52 || blocked.exitCode == 7) << blocked.exitCode;
  EXPECT_EQ(blocked.output, "");
  EXPECT_NE(Questions().find("AB:"), std::string::npos) << Questions();
  EXPECT_EQ(m_at.server->Requests().size(), served) << "the request reached the server";
}

TEST_F(CoreTrafficTest, KillingTheUsersConnectionsResetsTheOpenOne) {
  const std::string request = "GET /ok.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  e2e::PausingHttpClient client(m_at.uid, m_at.server->port(), request, request);
  const std::string first = client.WaitForFirstAnswer();
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;

  auto plugin = core::service::CPyrolithPlugin::GetInstance();
  ASSERT_NE(plugin, nullptr);
  plugin->KillConnections(L"S-1-22-1-" + std::to_wstring(m_at.uid));

  const auto outcome = client.Continue();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.second, "");
  EXPECT_TRUE(outcome.secondError == ECONNRESET || outcome.secondError == EPIPE) << outcome.secondError;
}

// The relay learns each connection's owner from the kernel's note of the
// connect, made when the program called connect(), and the client decides
// by that owner's program as before: the copy of curl it blocks is reset,
// curl itself served. Every connection's owner came from its note.
TEST_F(CoreTrafficTest, OwnersComeFromTheKernelsNoteOfEachConnect) {
  ASSERT_NE(ReadFile(m_at.journal).find("relay: connections' owners are taken from the kernel's notes of each connect"),
            std::string::npos)
      << ReadFile(m_at.journal);
  const auto ok = Curl(m_at.uid, "/usr/bin/curl", Url(m_at, "/ok.html"));
  EXPECT_EQ(ok.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.output;
  const std::size_t served = m_at.server->Requests().size();
  const auto blocked = Curl(m_at.uid, (m_at.programs / "blockedapp").string(), Url(m_at, "/ok.html"));
  EXPECT_TRUE(blocked.exitCode == 56 || blocked.exitCode == 52 || blocked.exitCode == 7) << blocked.exitCode;
  EXPECT_NE(Questions().find("AB:"), std::string::npos) << Questions();
  EXPECT_EQ(m_at.server->Requests().size(), served) << "the blocked program's request reached the server";

  // The relay tells at its stop how many owners its notes gave.
  core::service::StopCore();
  m_started = false;
  const std::string journal = ReadFile(m_at.journal);
  const std::string tail = " connections' owners were taken from connect notes";
  const std::size_t end = journal.rfind(tail);
  ASSERT_NE(end, std::string::npos) << journal;
  const std::size_t line = journal.rfind("relay: ", end);
  ASSERT_NE(line, std::string::npos);
  unsigned long noted = 0, accepted = 0;
  ASSERT_EQ(std::sscanf(journal.c_str() + line, "relay: %lu of %lu", &noted, &accepted), 2) << journal.substr(line);
  EXPECT_GE(accepted, 2u);
  EXPECT_EQ(noted, accepted);
}

// The service program itself: it starts the relay for the user, filters, and
// removes its redirect table when SIGTERM stops it.
TEST(CoreServiceProgramTest, FiltersTheUserUntilStoppedBySigterm) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  const fs::path log = UserWritableFolder() / "questions.log";
  auto client = StartFakeClient(at, log);
  ASSERT_TRUE(client->running());

  const std::string journal = ReadFile(at.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  e2e::Background service(0, {KS_CORE_PROGRAM}, Environment(), (at.root / "core.out").string());
  ASSERT_TRUE(WaitForFiltering(at, starts + 1, policies + 1)) << ReadFile(at.root / "core.out");
  EXPECT_TRUE(TableExists());

  ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));

  EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "core.out");
  EXPECT_FALSE(TableExists()) << "the redirect table outlived the service";
  const auto after = Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"));
  EXPECT_EQ(after.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.output;
}

}  // namespace
