// Provider mode's first run on a machine of the test's own (a network and a
// mount namespace with a private /etc): the installer marked provider mode;
// the member's client, started once with "-silentinstonly", tests the
// stand-in web service and the categorisation server it names, and asks
// pkexec to run the diagnostics tool. pkexec is a stand-in here that hands
// the request to this test, which plays the administrator's consent and
// runs the tool as root. The tool records the install state and writes the
// filter's line into /etc/ld.so.preload; from then on a new program of the
// member is filtered with nothing in its environment, and after the tool
// removes the line it is not.
//
// Needs root: namespaces, another uid, the tool's work.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/requestport/filter_link.h"
#include "client/requests/request_server.h"
#include "client/requests/testing/neutral_handlers.h"
#include "client/shell/lsp/install_state.h"
#include "client/shell/lsp/lsp_handler.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/preload/preload_catalog.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/provider_mode.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace {

namespace fs = std::filesystem;
using platform::netfilter::testing::kOriginIpv4;

constexpr const char* kUserName = "ksfirstrunuser";

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void SetText(const wchar_t* key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = platform::text::Utf8ToWide(text);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, wide.c_str(),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// The member's client as far as the filter asks it: connections to the
// blocked port are refused.
class PortBlockingClient final : public client::requests::testing::NeutralHandlers {
 public:
  std::wstring blockedPort;
  bool CheckProgram(const std::wstring& program, const std::wstring&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_questions;
    return program.substr(0, program.find(L',')) == blockedPort;
  }
  int TakeQuestions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_questions, 0);
  }

 private:
  std::mutex m_mutex;
  int m_questions = 0;
};

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& skip = platform::netfilter::testing::EnterPrivateNetwork();
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
    m_uid = platform::netfilter::testing::UnusedOrdinaryUid();
    m_root = testkit::TestRoot();
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // A private /etc: the member's account, the service's name, and the
    // preload list the tool writes.
    m_etc = m_root / "etc";
    std::error_code error;
    fs::copy("/etc", m_etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    const std::string id = std::to_string(m_uid);
    std::ofstream(m_etc / "passwd", std::ios::app) << kUserName << ":x:" << id << ":" << id << "::/nonexistent:/bin/false\n";
    std::ofstream(m_etc / "group", std::ios::app) << kUserName << ":x:" << id << ":\n";
    std::ofstream(m_etc / "hosts", std::ios::app) << "\n127.0.0.1 services.kinshield.net\n";
    fs::remove(m_etc / "ld.so.preload", error);
    ASSERT_EQ(mount(m_etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    chmod(m_root.c_str(), 0755);

    // The installed suite: the client with what it needs to start, the
    // filter, the tool and its probe.
    m_install = m_root / "opt" / "kinshield";
    m_ksd = testkit::InstallProgram(KS_KSD_PROGRAM, m_install, "ksd");
    m_lwdiag = testkit::InstallProgram(KS_LWDIAG_PROGRAM, m_install, "lwdiag");
    testkit::InstallProgram(KS_LOAD_PROBE, m_install, "lwdiag_probe");
    m_library = testkit::InstallProgram(KS_SOCKFILTER_TEST_LIBRARY, m_install, "libbkw.so");
    testkit::InstallProgram(KS_SOCKFILTER_TEST_HELPER, m_install, "bkwrelay_test");
    ASSERT_TRUE(testkit::MakeDataFolder());
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    testkit::InstallSignedLibrary(KS_TONGUEPICK_LIBRARY, m_install);
    testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, m_install);
    const fs::path share = m_root / "usr" / "share" / "kinshield";
    fs::create_directories(share);
    fs::copy(KS_RESOURCE_MODULES_DIR, share, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    SetText(L"Software\\Brackwater\\Settings", L"Dir", m_install.string());
    DWORD everything = 15;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", REG_DWORD,
                              &everything, sizeof everything),
              ERROR_SUCCESS);
    // The installer's mark of a provider-mode product.
    const unsigned char guid[16] = {0x4b, 0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", L"1", REG_BINARY, guid, sizeof guid),
              ERROR_SUCCESS);

    // The member's home and runtime folders, as her logon makes them.
    const fs::path home = m_root / "home" / kUserName;
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), m_uid, m_uid), 0);
    chmod(home.c_str(), 0700);
    for (const fs::path& folder : {m_root / "run", m_root / "run" / "user"}) {
      fs::create_directories(folder);
      chmod(folder.c_str(), 0755);
    }
    const fs::path runtime = m_root / "run" / "user" / id;
    fs::create_directories(runtime);
    ASSERT_EQ(chown(runtime.c_str(), m_uid, m_uid), 0);
    chmod(runtime.c_str(), 0700);

    // pkexec's stand-in: the request goes to this test, which answers with
    // the tool's exit code.
    m_agent = m_root / "agent";
    fs::create_directories(m_agent);
    chmod(m_agent.c_str(), 0777);
    const fs::path bin = m_root / "usr" / "bin";
    fs::create_directories(bin);
    const std::string a = m_agent.string();
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                  << "printf '%s\\n' \"$@\" > " << a << "/request.new && mv " << a << "/request.new "
                                  << a << "/request\n"
                                  << "while [ ! -f " << a << "/answer ]; do sleep 0.1; done\n"
                                  << "code=$(cat " << a << "/answer)\nexit \"$code\"\n";
    chmod((bin / "pkexec").c_str(), 0755);

    m_folder = testkit::MakeTempDir("firstrun");
    chmod(m_folder.c_str(), 0755);
  }

  void TearDown() override {
    if (IsSkipped()) return;
    if (HasFailure()) {
      std::cerr << ClientLog() << "\n--- stand-in\n" << ReadText(m_serviceFolder / "standin.out") << "\n--- ksd\n"
                << ReadText(m_folder / "ksd.out");
    }
  }

  // Each start in a folder of its own (its database, certificates and output).
  void StartService(bool categorisation) {
    m_serviceFolder = testkit::MakeTempDir("service");
    chmod(m_serviceFolder.c_str(), 0755);
    const fs::path& folder = m_serviceFolder;
    std::vector<std::string> argv = {KS_STANDIN_PROGRAM, "--db", (folder / "service.sqlite").string(), "--seed",
                                     KS_STANDIN_FIXTURE, "--listen", "127.0.0.1:443", "--certs", folder.string(),
                                     "--host", "services.kinshield.net", "--word", "TwelveLetter"};
    if (categorisation) argv.insert(argv.end(), {"--categorisation", "0"});
    m_service = std::make_unique<e2e::Background>(0, argv, std::vector<std::string>{"KINSHIELD_ROOT=" + m_root.string()},
                                                  (folder / "standin.out").string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return ReadText(folder / "standin.out").find(categorisation ? "categorisation " : "listening") !=
                 std::string::npos ||
             !m_service->running();
    }));
    ASSERT_TRUE(m_service->running()) << ReadText(folder / "standin.out");
    chmod((folder / "ca.pem").c_str(), 0644);
    SetText(L"Software\\Brackwater\\Settings", L"AppURL", "services.kinshield.net");
    SetText(L"Software\\Brackwater\\Settings", L"ServiceCAFile", (folder / "ca.pem").string());
    SetText(L"Software\\Brackwater\\Settings", L"ServiceWord", "TwelveLetter");
  }

  // ksd -silentinstonly as the member, with this test as the administrator
  // who consents to the tool's one run; the tool's runs, each "switch exit".
  std::vector<std::string> RunFirstRun() {
    std::vector<std::string> runs;
    e2e::Background client(m_uid, {m_ksd.string(), "-silentinstonly"}, Environment(),
                           (m_folder / "ksd.out").string());
    for (;;) {
      const bool asked = testkit::WaitUntil([&] { return fs::exists(m_agent / "request") || !client.running(); });
      EXPECT_TRUE(asked);
      if (!asked || !fs::exists(m_agent / "request")) break;
      std::vector<std::string> request;
      std::istringstream lines(ReadText(m_agent / "request"));
      for (std::string line; std::getline(lines, line);) request.push_back(line);
      fs::remove(m_agent / "request");
      // Consent only to the installed tool.
      int code = 126;
      if (request.size() == 2 && request[0] == m_lwdiag.string()) {
        code = e2e::RunAs(0, {m_lwdiag.string(), request[1]}, RootEnvironment()).exitCode;
        runs.push_back(request[1] + " " + std::to_string(code));
      } else {
        ADD_FAILURE() << "pkexec was asked for " << ::testing::PrintToString(request);
      }
      std::ofstream(m_agent / "answer.new") << code;
      fs::rename(m_agent / "answer.new", m_agent / "answer");
      testkit::WaitUntil([&] { return !client.running(); }, std::chrono::seconds(60));
      fs::remove(m_agent / "answer");
    }
    // An installation run ends by itself once its steps are done.
    EXPECT_NE(client.WaitForExit(std::chrono::seconds(60)), -1) << ClientLog();
    return runs;
  }

  std::vector<std::string> Environment() const {
    return {"KINSHIELD_ROOT=" + m_root.string(), "HOME=/", "PATH=/usr/bin:/bin"};
  }
  // The tool is sanitized in this build: its runtime must come first, but
  // the preload list now names the filter before everything else.
  std::vector<std::string> RootEnvironment() const {
    std::vector<std::string> env = Environment();
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    return env;
  }

  std::string ClientLog() const {
    std::string out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(m_root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() != "ksd.log") continue;
      out += platform::text::WideToUtf8(platform::text::Utf16LeToWide(ReadText(it->path())));
    }
    return out;
  }

  std::uint32_t m_uid = 0;
  fs::path m_root, m_etc, m_install, m_ksd, m_lwdiag, m_library, m_agent, m_folder, m_serviceFolder;
  std::unique_ptr<e2e::Background> m_service;
};

TEST_F(FirstRunTest, ASilentFirstRunInstallsTheFilterForEveryNewProgramUntilItIsRemoved) {
  // Without a categorisation server to test, the run ends at the connection
  // step: no tool is asked for, the list and the state stay as they were.
  StartService(false);
  EXPECT_TRUE(RunFirstRun().empty());
  EXPECT_FALSE(fs::exists(m_etc / "ld.so.preload"));
  EXPECT_EQ(client::shell::GetInstallState(), -1);
  EXPECT_NE(ClientLog().find("the first run's connection step failed"), std::string::npos) << ClientLog();
  m_service->Stop();

  StartService(true);
  const std::vector<std::string> runs = RunFirstRun();
  EXPECT_EQ(runs, std::vector<std::string>{"-silentinstalllsp 0"}) << ClientLog();
  const std::string line = fs::canonical(m_library).string();
  EXPECT_EQ(ReadText(m_etc / "ld.so.preload"), line + "\n");
  EXPECT_EQ(client::shell::GetInstallState(), 2);
  EXPECT_TRUE(client::shell::CLSPHandler::IsInstalled());

  // The member's client answers on her filter link: the blocked server's
  // port is refused.
  testkit::HttpServer allowed(std::map<std::string, std::string>{{"/ok.html", "allowed page\n"}});
  testkit::HttpServer blocked(std::map<std::string, std::string>{{"/ok.html", "blocked page\n"}});
  std::string why;
  ASSERT_TRUE(allowed.Start(0, &why, kOriginIpv4)) << why;
  ASSERT_TRUE(blocked.Start(0, &why, kOriginIpv4)) << why;
  PortBlockingClient answers;
  answers.blockedPort = std::to_wstring(blocked.port());
  client::requests::CRequestServer server(answers, m_uid, common::requestport::FilterLinkPath(m_uid));
  ASSERT_TRUE(server.Start(0));
  ASSERT_NE(server.WaitListening(), 0);
  ASSERT_TRUE(server.ServesFilterLink());

  auto curl = [&](const testkit::HttpServer& to) {
    const std::string url = std::string("http://") + kOriginIpv4 + ":" + std::to_string(to.port()) + "/ok.html";
    return e2e::RunAs(m_uid, {"/bin/sh", "-c", "/usr/bin/curl -sS --max-time 15 " + url + " 2>&1"}, Environment());
  };
  const e2e::RunResult refused = curl(blocked);
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  EXPECT_EQ(refused.output.find("blocked page"), std::string::npos) << refused.output;
  const e2e::RunResult passed = curl(allowed);
  EXPECT_EQ(passed.exitCode, 0) << passed.output;
  EXPECT_GE(answers.TakeQuestions(), 2);

  // The tool takes its line out (the filter's library need not load for
  // that); the same program is no longer asked.
  const e2e::RunResult removed = e2e::RunAs(0, {m_lwdiag.string(), "-removelsp"}, RootEnvironment());
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_FALSE(fs::exists(m_etc / "ld.so.preload"));
  const e2e::RunResult after = curl(blocked);
  EXPECT_EQ(after.exitCode, 0) << after.output;
  EXPECT_NE(after.output.find("blocked page"), std::string::npos) << after.output;
  EXPECT_EQ(answers.TakeQuestions(), 0);
  server.Stop();
  m_service->Stop();
}

}  // namespace

