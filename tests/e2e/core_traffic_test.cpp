// The core filtering a Linux user's real TCP traffic, end to end: inside a
// network namespace of its own, the test starts the core (the engine's
// control library with its relay, the firewall plug-in, the session manager),
// runs the user's fake client as that user, and sends real requests with
// curl as the user and as root to a loopback HTTP server.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/main/core_service.h"
#include "core/service/plugin/pyrolith_plugin.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/nft_session.h"
#include "platform/nrvfire/engine/engine_options.h"
#include "platform/session/login_records.h"
#include "platform/text/codec.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using core::service::WriteRegistryDWORD;

using e2e::CountOf;
using e2e::Curl;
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

// The core running inside the test program, as the service starts it.
class CoreTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!at_.skip.empty()) GTEST_SKIP() << at_.skip;
    client_ = StartFakeClient(at_, clientLog_);
    ASSERT_TRUE(client_->running()) << ReadFile(at_.root / "fakeclient.out");
    const std::string journal = ReadFile(at_.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    core::service::StartCore();
    started_ = true;
    ASSERT_TRUE(WaitForFiltering(at_, starts + 1, policies + 1)) << ReadFile(at_.journal);
  }
  void TearDown() override {
    if (started_) core::service::StopCore();
    if (client_) client_->Stop();
  }

  std::string Questions() { return ReadFile(clientLog_); }

  Installation& at_ = Installation::Get();
  fs::path clientLog_ = UserWritableFolder() / "questions.log";
  std::unique_ptr<e2e::Background> client_;
  bool started_ = false;
};

TEST_F(CoreTrafficTest, UserGetsTheDeniedPageForABlockedUrlAndRootIsNotAsked) {
  const auto ok = Curl(at_.uid, "/usr/bin/curl", Url(at_, "/ok.html"));
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.output;
  EXPECT_NE(ok.output.find("<html>ok page</html>"), std::string::npos) << ok.output;

  ExpectDeniedPage(CurlBlocked(at_.uid, Url(at_, "/blocked.html")));
  EXPECT_NE(Questions().find("/blocked.html"), std::string::npos) << Questions();

  const std::size_t asked = CountOf(Questions(), "question ");
  for (const char* path : {"/ok.html", "/blocked.html"}) {
    const auto asRoot = Curl(0, "/usr/bin/curl", Url(at_, path));
    EXPECT_EQ(asRoot.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << "\n" << asRoot.output;
  }
  EXPECT_EQ(CountOf(Questions(), "question "), asked) << Questions();
}

TEST_F(CoreTrafficTest, AProgramTheClientBlocksIsReset) {
  const std::size_t served = at_.server->Requests().size();
  const auto blocked = Curl(at_.uid, (at_.programs / "blockedapp").string(), Url(at_, "/ok.html"));
  // curl: 56 "failure in receiving network data" (the reset), 52 "empty
  // reply" or 7 "failed to connect", by when the reset met it.
  EXPECT_TRUE(blocked.exitCode == 56 || blocked.exitCode == 52 || blocked.exitCode == 7) << blocked.exitCode;
  EXPECT_EQ(blocked.output, "");
  EXPECT_NE(Questions().find("AB:"), std::string::npos) << Questions();
  EXPECT_EQ(at_.server->Requests().size(), served) << "the request reached the server";
}

TEST_F(CoreTrafficTest, KillingTheUsersConnectionsResetsTheOpenOne) {
  const std::string request = "GET /ok.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  e2e::PausingHttpClient client(at_.uid, at_.server->port(), request, request);
  const std::string first = client.WaitForFirstAnswer();
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;

  auto plugin = core::service::CPyrolithPlugin::GetInstance();
  ASSERT_NE(plugin, nullptr);
  plugin->KillConnections(L"S-1-22-1-" + std::to_wstring(at_.uid));

  const auto outcome = client.Continue();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.second, "");
  EXPECT_TRUE(outcome.secondError == ECONNRESET || outcome.secondError == EPIPE) << outcome.secondError;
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
  e2e::Background service(0, {KS_KSD_PROGRAM}, Environment(), (at.root / "ksd.out").string());
  ASSERT_TRUE(WaitForFiltering(at, starts + 1, policies + 1)) << ReadFile(at.root / "ksd.out");
  EXPECT_TRUE(TableExists());

  ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));

  EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "ksd.out");
  EXPECT_FALSE(TableExists()) << "the redirect table outlived the service";
  const auto after = Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"));
  EXPECT_EQ(after.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.output;
}

}  // namespace
