// Shared by the end-to-end tests of the core: the installation they run in
// (a network namespace, a test user, the platform's libraries, a loopback
// HTTP server), the user's logon, the user's fake client, curl as the user,
// and waits on the engine's journal.
//
// Needs root (a network namespace, nftables, another uid); Installation says
// why it cannot run where it cannot.
#pragma once

#include <grp.h>
#include <pwd.h>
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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/main/core_service.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/nf_tables_socket.h"
#include "platform/nrvfire/engine/engine_options.h"
#include "platform/session/login_records.h"
#include "platform/text/codec.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

namespace fs = std::filesystem;
using core::service::WriteRegistryDWORD;

// The limit of a wait for a program's start, its first answers or its
// journal's lines. Only a failing wait runs into it, so it is far beyond what
// a sanitized core needs on a loaded two-core machine (the whole suite at
// once: a core's start took more than 20 s there).
inline constexpr auto kStartLimit = testkit::kWaitLimit;
inline constexpr const char* kUserName = "kstestuser";

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

inline void SetText(const wchar_t* key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = platform::text::Utf8ToWide(text);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, wide.c_str(),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}


// Adds `line` to a private copy of `file` mounted over it: the account
// exists for this test program and its children only.
inline std::string AddLineInPrivate(const fs::path& file, const fs::path& copy, const std::string& line) {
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
    testkit::SetTestHook(kJournalValue, journal.string());
    testkit::SetTestHook(kFilteredUidsValue, std::to_string(uid));
    testkit::SetTestHook(kInterceptionValue, "1");
    testkit::SetTestHook(kDecisionWaitValue, "10000");
    fs::create_directories(core::service::CoreDebugLogPath(0).parent_path());
    WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 1);

    server = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{
        {"/ok.html", "<html>ok page</html>\n"}, {"/blocked.html", "<html>secret page</html>\n"}});
    std::string error;
    // On an address of the namespace's own that is not loopback: the
    // filtered user's loopback connections are not filtered.
    if (!server->Start(0, &error, platform::netfilter::testing::kOriginIpv4)) skip = "test HTTP server: " + error;
  }
};

// The id of the suite's group "kinshield" in the test's account files: a
// system group id that no group uses (0 when there is none).
inline std::uint32_t SuiteGroupId() {
  static const std::uint32_t gid = [] {
    for (gid_t id = 999; id >= 100; --id) {
      if (getgrgid(id) == nullptr) return static_cast<std::uint32_t>(id);
    }
    return 0u;
  }();
  return gid;
}

// The suite's group "kinshield", as an installation makes it: a system
// group of its own that no member is in (the core gives it to the clients
// it starts, and nothing else of hers has it). Made once per test program;
// the error, or empty text.
inline std::string MakeSuiteGroup(const Installation& at) {
  static const std::string error =
      SuiteGroupId() == 0 ? std::string("no free group id for the suite's group")
                          : AddLineInPrivate("/etc/group", at.root / "group-suite",
                                             "kinshield:x:" + std::to_string(SuiteGroupId()) + ":");
  return error;
}

// The account the client's views of its own pages run as
// ("kinshield-view"), as an installation makes it: a system account with a
// group of its own that no member is in. Made once per test program; its
// uid, 0 when it cannot be made.
inline std::uint32_t ViewAccount(const Installation& at) {
  static const std::uint32_t uid = [&]() -> std::uint32_t {
    for (std::uint32_t id = 998; id >= 100; --id) {
      if (id == SuiteGroupId() || getpwuid(id) != nullptr || getgrgid(id) != nullptr) continue;
      const std::string text = std::to_string(id);
      if (!AddLineInPrivate("/etc/passwd", at.root / "passwd-view",
                            "kinshield-view:x:" + text + ":" + text + "::/nonexistent:/usr/sbin/nologin")
               .empty() ||
          !AddLineInPrivate("/etc/group", at.root / "group-view", "kinshield-view:x:" + text + ":").empty()) {
        return 0;
      }
      return id;
    }
    return 0;
  }();
  return uid;
}

// A second member for the tests that need two: the account "kstestuser2"
// in the same private account files, with a home under the root. Made once
// per test program; 0 when it cannot be made.
inline constexpr const char* kSecondUserName = "kstestuser2";
inline std::uint32_t SecondUser(const Installation& at) {
  static const std::uint32_t uid = [&]() -> std::uint32_t {
    const std::uint32_t second = platform::netfilter::testing::UnusedOrdinaryUid();
    if (second == at.uid) return 0;
    const std::string id = std::to_string(second);
    if (!AddLineInPrivate("/etc/passwd", at.root / "passwd2",
                          std::string(kSecondUserName) + ":x:" + id + ":" + id + ":Kinshield second test user:/nonexistent:/bin/false")
             .empty() ||
        !AddLineInPrivate("/etc/group", at.root / "group2", std::string(kSecondUserName) + ":x:" + id + ":").empty()) {
      return 0;
    }
    return second;
  }();
  return uid;
}

// The parent's own account for the tests that need one beside the members:
// "kstestparent" in the same private account files. Made once per test
// program; 0 when it cannot be made.
inline constexpr const char* kParentUserName = "kstestparent";
inline std::uint32_t ParentUser(const Installation& at) {
  static const std::uint32_t uid = [&]() -> std::uint32_t {
    const std::uint32_t second = SecondUser(at);
    const std::uint32_t parent = platform::netfilter::testing::UnusedOrdinaryUid();
    if (parent == at.uid || parent == second) return 0;
    const std::string id = std::to_string(parent);
    const std::string name(kParentUserName);
    if (!AddLineInPrivate("/etc/passwd", at.root / "passwd-parent",
                          name + ":x:" + id + ":" + id + ":Kinshield test parent:/nonexistent:/bin/false")
             .empty() ||
        !AddLineInPrivate("/etc/group", at.root / "group-parent", name + ":x:" + id + ":").empty()) {
      return 0;
    }
    return parent;
  }();
  return uid;
}

// The home of a test user under the root (its registry hive and state
// folder), the user's own.
inline void MakeHome(std::uint32_t uid, const std::string& name) {
  const fs::path home = testkit::TestRoot() / "home" / name;
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
}

// A folder the test user can write to (the fake client's question log).
inline fs::path UserWritableFolder() {
  const fs::path folder = testkit::MakeTempDir("client");
  chmod(folder.c_str(), 0777);
  return folder;
}

inline std::vector<std::string> Environment() { return {"KINSHIELD_ROOT=" + testkit::TestRoot().string(), "HOME=/"}; }

// The user's logon: a process of the user's own that the login records name
// (where logind does not run, the core learns of logons from them). One for
// the test program; a test that named another process in the records names
// this one again with LogOnUser.
inline pid_t LogOnUser(const Installation& at) {
  static std::unique_ptr<e2e::Background> logon;
  if (!logon || !logon->running()) {
    logon = std::make_unique<e2e::Background>(at.uid, std::vector<std::string>{"/bin/sleep", "100000"}, Environment(),
                                              "/dev/null");
  }
  EXPECT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(),
                                                   {{kUserName, "pts/9", static_cast<std::uint32_t>(logon->pid())}}))
      << platform::session::LoginRecordsFile();
  return logon->pid();
}

// The user's client: logged in, no SSL or mail checks, program "blockedapp"
// blocked, "/blocked.html" blocked, everything else allowed. A client
// `silentForOtherUrls` answers its other questions and about "/ok.html" as
// before, but never answers about any other URL. `moreRules` (fake-client
// arguments) decide before these.
//
// The fake client runs as root: a user's listener pipe lies in root's
// folder, and the core talks there only to root's own process or to the
// user's genuine client, which the core starts itself (client_road_test).
inline std::unique_ptr<e2e::Background> StartFakeClient(const Installation& at, const fs::path& log,
                                                        bool silentForOtherUrls = false,
                                                        const std::vector<std::string>& moreRules = {}) {
  std::vector<std::string> argv = {KS_FAKECLIENT_PROGRAM, "--log", log.string()};
  argv.insert(argv.end(), moreRules.begin(), moreRules.end());
  argv.insert(argv.end(), {"--exact", "PX:getclientstate=>65540",
                                   "--exact", "PX:queryautologin=>PX:Y",
                                   "--exact", "PX:categorizessl=>PX:N",
                                   "--exact", "EM:?,=>EM:N",
                                   "--exact", "PX:packetrules=>0",
                                   "--exact", "PX:packetwatch=>0",
                                   "--prefix", "AR:=>AR:ok",
                                   "--regex", "AB:[0-9]+,blockedapp.*=>AB:Y",
                                   "--prefix", "AB:=>AB:N",
                                   "--regex", ".*/blocked\\.html.*=>Y cat&cat=3,#"});
  if (silentForOtherUrls) {
    for (const char* arg : {"--regex", ".*/ok\\.html.*=>N allowx#", "--regex", "[A-Z][A-Z]:.*=>N allowx#",
                            "--default-mode", "hang"}) {
      argv.push_back(arg);
    }
  } else {
    argv.push_back("--default");
    argv.push_back("N allowx#");
  }
  argv.insert(argv.begin() + 1, {"--uid", std::to_string(at.uid)});
  auto client = std::make_unique<e2e::Background>(0, argv, Environment(), (at.root / "fakeclient.out").string());
  LogOnUser(at);
  // Serving once it says so.
  testkit::WaitUntil([&] {
    return ReadFile(at.root / "fakeclient.out").find("listening") != std::string::npos || !client->running();
  });
  return client;
}

// Waits until the relay has started `starts` times and the policy has been
// stored `policies` times in all: from then on the user's connections are
// decided (before the policy is stored they are reset).
inline bool WaitForFiltering(const Installation& at, std::size_t starts, std::size_t policies) {
  return testkit::WaitUntil([&] {
    const std::string journal = ReadFile(at.journal);
    return CountOf(journal, "source-start status=0") >= starts && CountOf(journal, "policy-apply ") >= policies;
  });
}

inline e2e::RunResult Curl(std::uint32_t uid, const std::string& program, const std::string& url, int seconds = 15) {
  return e2e::RunAs(uid, {program, "-s", "-i", "--max-time", std::to_string(seconds), url}, Environment());
}

// The denied-page answer carries no length, so curl would wait for a body
// until the connection ends; a browser follows the Location at once. Read
// as a browser does: the output ends with the head of a 302, and curl is
// then ended. Any other answer is read whole, with curl's exit code, so a
// page that should have been denied shows in the output. No bound on the
// machine's speed decides whether the head arrived in time.
inline e2e::RunResult CurlBlocked(std::uint32_t uid, const std::string& url,
                                  const std::string& program = "/usr/bin/curl",
                                  const std::vector<std::string>& environment = Environment()) {
  static const char* const kUntilDeniedHead =
      "exec 3< <(exec \"$1\" -s -i --max-time 120 \"$2\" </dev/null 2>/dev/null)\n"
      "curl=$!\n"
      "awk 'NR == 1 { status = $0 } { print } /^\\r$/ && status ~ /^HTTP\\/1\\.1 302 / { exit 3 }' <&3\n"
      "if [ $? -eq 3 ]; then kill \"$curl\" 2>/dev/null; exit 0; fi\n"
      "wait \"$curl\"\n";
  return e2e::RunAs(uid, {"/bin/bash", "-c", kUntilDeniedHead, "until-denied-head", program, url}, environment);
}

inline void ExpectDeniedPage(const e2e::RunResult& blocked) {
  EXPECT_TRUE(blocked.exitCode == 0 || blocked.exitCode == 28) << blocked.exitCode;
  EXPECT_EQ(blocked.output.rfind("HTTP/1.1 302 Found\r\nLocation: http", 0), 0u) << blocked.output;
  EXPECT_NE(blocked.output.find("&site="), std::string::npos) << blocked.output;
  EXPECT_NE(blocked.output.find("&r=cat%26cat%3D3%2C\r\n\r\n"), std::string::npos) << blocked.output;
  EXPECT_EQ(blocked.output.find("secret page"), std::string::npos) << blocked.output;
}

inline std::string Url(const Installation& at, const std::string& path) {
  return "http://" + std::string(platform::netfilter::testing::kOriginIpv4) + ":" + std::to_string(at.server->port()) +
         path;
}

// Sends `parts` as `uid` on one connection to host:port, one write each and
// `pause` (seconds, as sleep takes it) between two, then reads until the
// connection ends (10 s at most).
inline RunResult SendInParts(std::uint32_t uid, const std::string& host, std::uint16_t port,
                      const std::vector<std::string>& parts, const std::string& pause) {
  const std::string script =
      "exec 3<>\"/dev/tcp/$1/$2\" || exit 3\n"
      "pause=$3; shift 3; n=0\n"
      "for part in \"$@\"; do\n"
      "  if [ $n -gt 0 ] && [ \"$pause\" != 0 ]; then sleep \"$pause\"; fi\n"
      "  printf '%s' \"$part\" >&3; n=$((n+1))\n"
      "done\n"
      "exec timeout 10 cat <&3\n";
  std::vector<std::string> argv = {"/bin/bash", "-c", script, "raw", host, std::to_string(port), pause};
  argv.insert(argv.end(), parts.begin(), parts.end());
  return RunAs(uid, argv, Environment());
}

inline bool TableExists() {
  auto session = platform::netfilter::NfTablesSocket::Open();
  return session && session->HasTable("kinshield");
}

// The core running inside the test program, as the service starts it; each
// test begins once the user's connections are decided.
class CoreTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    m_client = StartFakeClient(m_at, m_clientLog, false, MoreClientRules());
    ASSERT_TRUE(m_client->running()) << ReadFile(m_at.root / "fakeclient.out");
    const std::string journal = ReadFile(m_at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    core::service::StartCore();
    m_started = true;
    ASSERT_TRUE(WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(m_at.journal);
  }
  void TearDown() override {
    if (m_started) core::service::StopCore();
    if (m_client) m_client->Stop();
  }

  // Fake-client rules of a test that decide before the common ones.
  virtual std::vector<std::string> MoreClientRules() const { return {}; }
  std::string Questions() { return ReadFile(m_clientLog); }

  Installation& m_at = Installation::Get();
  fs::path m_clientLog = UserWritableFolder() / "questions.log";
  std::unique_ptr<e2e::Background> m_client;
  bool m_started = false;
};

}  // namespace e2e
