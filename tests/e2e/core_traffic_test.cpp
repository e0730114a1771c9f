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
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using core::service::WriteRegistryDWORD;

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr const char* kUserName = "kstestuser";

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

void SetText(const wchar_t* key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = platform::text::Utf8ToWide(text);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, wide.c_str(),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}


// Adds `line` to a private copy of `file` mounted over it: the account
// exists for this test program and its children only.
std::string AddLineInPrivate(const fs::path& file, const fs::path& copy, const std::string& line) {
  std::string text = ReadFile(file);
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::ofstream(copy, std::ios::binary) << text << line << '\n';
  chmod(copy.c_str(), 0644);
  if (mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot mount over " + file.string() + ": " + std::strerror(errno);
  }
  return {};
}

// The machine as the core finds it: the platform's libraries installed and
// trusted, the relay on for the test user only, logging on; and the pieces
// the user runs. Made once per test program (the engine reads its settings
// once per process).
struct Installation {
  std::string skip;  // why the tests cannot run; empty when they can
  std::uint32_t uid = 0;
  fs::path root;
  fs::path programs;  // 0755, for programs the user runs
  fs::path journal;
  std::unique_ptr<testkit::HttpServer> server;

  static Installation& Get() {
    static Installation installation;
    return installation;
  }

 private:
  Installation() {
    skip = platform::netfilter::testing::EnterPrivateNetwork();
    if (!skip.empty()) return;
    if (access("/usr/bin/curl", X_OK) != 0) {
      skip = "needs /usr/bin/curl";
      return;
    }
    uid = platform::netfilter::testing::UnusedOrdinaryUid();
    root = testkit::TestRoot();
    // The test user's account, in a mount namespace of this program's own
    // (made while it has one thread), so the machine's accounts stay as
    // they are.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string id = std::to_string(uid);
    skip = AddLineInPrivate("/etc/passwd", root / "passwd",
                            std::string(kUserName) + ":x:" + id + ":" + id + ":Kinshield test user:/nonexistent:/bin/false");
    if (skip.empty()) skip = AddLineInPrivate("/etc/group", root / "group", std::string(kUserName) + ":x:" + id + ":");
    if (!skip.empty()) return;
    // The user reaches its own runtime folder (its listener pipe) through
    // the root, and runs programs from a folder of its own.
    for (const fs::path& folder : {root, root / "run", root / "run" / "user"}) {
      fs::create_directories(folder);
      chmod(folder.c_str(), 0755);
    }
    const fs::path runtime = root / "run" / "user" / std::to_string(uid);
    fs::create_directories(runtime);
    chown(runtime.c_str(), uid, uid);
    chmod(runtime.c_str(), 0700);
    programs = root / "programs";
    fs::create_directories(programs);
    chmod(programs.c_str(), 0777);
    fs::copy_file("/usr/bin/curl", programs / "blockedapp", fs::copy_options::overwrite_existing);

    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    const fs::path install = root / "opt" / "norvane";
    testkit::InstallSignedLibrary(KS_NRVFWCTL_LIBRARY, install);
    testkit::InstallSignedLibrary(KS_NRVQMXA_LIBRARY, install);
    testkit::SetPlatformInstallFolder(install);
    // No client program to launch: the fake client serves the pipe.
    fs::create_directories(root / "opt" / "kinshield");
    SetText(L"Software\\Brackwater\\Settings", L"Dir", (root / "opt" / "kinshield").string());

    journal = root / "engine-journal.log";
    using namespace platform::nrvfire;
    SetText(kTestingKey, kJournalValue, journal.string());
    SetText(kTestingKey, kFilteredUidsValue, std::to_string(uid));
    WriteRegistryDWORD(kTestingKey, kInterceptionValue, 1);
    WriteRegistryDWORD(kTestingKey, kDecisionWaitValue, 10000);
    fs::create_directories(core::service::CoreDebugLogPath(0).parent_path());
    WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 1);

    server = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{
        {"/ok.html", "<html>ok page</html>\n"}, {"/blocked.html", "<html>secret page</html>\n"}});
    std::string error;
    if (!server->Start(0, &error)) skip = "test HTTP server: " + error;
  }
};

// A folder the test user can write to (the fake client's question log).
fs::path UserWritableFolder() {
  const fs::path folder = testkit::MakeTempDir("client");
  chmod(folder.c_str(), 0777);
  return folder;
}

std::vector<std::string> Environment() { return {"KINSHIELD_ROOT=" + testkit::TestRoot().string(), "HOME=/"}; }

// The user's client: logged in, no SSL or mail checks, program "blockedapp"
// blocked, "/blocked.html" blocked, everything else allowed.
std::unique_ptr<e2e::Background> StartFakeClient(const Installation& at, const fs::path& log) {
  std::vector<std::string> argv = {KS_FAKECLIENT_PROGRAM,
                                   "--log", log.string(),
                                   "--exact", "PX:getclientstate=>65540",
                                   "--exact", "PX:queryautologin=>PX:Y",
                                   "--exact", "PX:categorizessl=>PX:N",
                                   "--exact", "EM:?,=>EM:N",
                                   "--exact", "PX:packetrules=>0",
                                   "--exact", "PX:packetwatch=>0",
                                   "--prefix", "AR:=>AR:ok",
                                   "--regex", "AB:[0-9]+,blockedapp.*=>AB:Y",
                                   "--prefix", "AB:=>AB:N",
                                   "--regex", ".*/blocked\\.html.*=>Y cat&cat=3,#",
                                   "--default", "N allowx#"};
  auto client = std::make_unique<e2e::Background>(at.uid, argv, Environment(), (at.root / "fakeclient.out").string());
  // Where logind does not run, the user is logged on by a login record; the
  // client stands in for the login's process.
  EXPECT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(),
                                                   {{kUserName, "pts/9", static_cast<std::uint32_t>(client->pid())}}))
      << platform::session::LoginRecordsFile();
  // Serving once it says so.
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (ReadFile(at.root / "fakeclient.out").find("listening") == std::string::npos &&
         std::chrono::steady_clock::now() < until && client->running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return client;
}

// Waits until the relay has started `count` times in all.
bool WaitForRelayStarts(const Installation& at, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (CountOf(ReadFile(at.journal), "source-start status=0") >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

e2e::RunResult Curl(std::uint32_t uid, const std::string& program, const std::string& url, int seconds = 15) {
  return e2e::RunAs(uid, {program, "-s", "-i", "--max-time", std::to_string(seconds), url}, Environment());
}

// The denied-page answer carries no length, so curl waits for a body until
// its time limit (28); a browser follows the Location at once.
e2e::RunResult CurlBlocked(std::uint32_t uid, const std::string& url) {
  return Curl(uid, "/usr/bin/curl", url, 2);
}

void ExpectDeniedPage(const e2e::RunResult& blocked) {
  EXPECT_TRUE(blocked.exitCode == 0 || blocked.exitCode == 28) << blocked.exitCode;
  EXPECT_EQ(blocked.output.rfind("HTTP/1.1 302 Found\r\nLocation: http", 0), 0u) << blocked.output;
  EXPECT_NE(blocked.output.find("&site="), std::string::npos) << blocked.output;
  EXPECT_NE(blocked.output.find("&r=cat&cat=3,\r\n\r\n"), std::string::npos) << blocked.output;
  EXPECT_EQ(blocked.output.find("secret page"), std::string::npos) << blocked.output;
}

std::string Url(const Installation& at, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(at.server->port()) + path;
}

bool TableExists() {
  auto session = platform::netfilter::NftSession::Open();
  return session && session->HasTable("kinshield");
}

// The core running inside the test program, as the service starts it.
class CoreTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!at_.skip.empty()) GTEST_SKIP() << at_.skip;
    client_ = StartFakeClient(at_, clientLog_);
    ASSERT_TRUE(client_->running()) << ReadFile(at_.root / "fakeclient.out");
    const std::size_t starts = CountOf(ReadFile(at_.journal), "source-start status=0");
    core::service::StartCore();
    started_ = true;
    ASSERT_TRUE(WaitForRelayStarts(at_, starts + 1)) << ReadFile(at_.journal);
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

  const std::size_t starts = CountOf(ReadFile(at.journal), "source-start status=0");
  e2e::Background service(0, {KS_KSD_PROGRAM}, Environment(), (at.root / "ksd.out").string());
  ASSERT_TRUE(WaitForRelayStarts(at, starts + 1)) << ReadFile(at.root / "ksd.out");
  EXPECT_TRUE(TableExists());

  ExpectDeniedPage(CurlBlocked(at.uid, Url(at, "/blocked.html")));

  EXPECT_EQ(service.Stop(), 0) << ReadFile(at.root / "ksd.out");
  EXPECT_FALSE(TableExists()) << "the redirect table outlived the service";
  const auto after = Curl(at.uid, "/usr/bin/curl", Url(at, "/blocked.html"));
  EXPECT_EQ(after.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.output;
}

}  // namespace
