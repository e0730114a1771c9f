// The machine of the provider-mode end-to-end tests, made once per test
// program: a network namespace (the origins on 192.0.2.x), a mount
// namespace with a private /etc (the test user's account, the suite's
// group, ld.so.preload), the socket filter and its helper installed, the
// member's client (the client's own request server with recorded answers)
// on her filter link and port; and the real client program (ksd), started
// as the core starts it and logged in as a member of the stand-in web
// service.
//
// Needs root and another uid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/requestport/filter_link.h"
#include "client/requests/list_transfer.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/client/client_start.h"
#include "core/service/mail/pop3_relay.h"
#include "core/service/mail/provider_mail_proxy.h"
#include "core/service/mail/smtp_relay.h"
#include "common/requestport/request_port_table.h"
#include "client/requests/request_server.h"
#include "client/requests/testing/neutral_handlers.h"
#include "platform/base/unique_fd.h"
#include "platform/crypto/member_key.h"
#include "platform/folders/log_folder.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/provider_mode.h"
#include "tests/e2e/mail_servers.h"
#include "tests/e2e/user_process.h"
#include "tests/httpserver/http_server.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace provider_e2e {

namespace fs = std::filesystem;
using platform::netfilter::testing::kOriginIpv4;

constexpr const char* kUserName = "ksprovideruser";

// The client's answers: a program or port on the block list is refused.
class RecordedClient final : public client::requests::testing::NeutralHandlers {
 public:
  std::vector<std::wstring> blockedPrograms;  // "<port>,<file>" or ",<file>"
  std::wstring blockedPort;

  void SetBlockedPrograms(std::vector<std::wstring> files) {
    std::lock_guard<std::mutex> lock(m_mutex);
    blockedPrograms = std::move(files);
  }
  bool CheckProgram(const std::wstring& program, const std::wstring& description) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(L"AB:" + program + L"|" + description);
    const std::wstring port = program.substr(0, program.find(L','));
    const std::wstring file = program.substr(program.find(L',') + 1);
    return port == blockedPort || std::find(blockedPrograms.begin(), blockedPrograms.end(), file) != blockedPrograms.end();
  }
  void RecordProgramRun(const std::wstring& description, const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(L"AR:" + description + L"|" + path);
  }
  // The user's private data and search engines, handed over in list files
  // as the client's own writer makes them (given to the user, whose program
  // reads and deletes them).
  std::uint32_t listOwner = 0;
  std::filesystem::path listFolder;
  // The packet rule's question: the client stops what it matched.
  bool CheckProtocol(const std::wstring& rule) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(L"AF:" + rule);
    return rule == L"40";
  }
  // The mail questions, while `mailControl` is on: the user's mail goes
  // through the proxy, curl and perl (swaks) are her mail programs, the
  // account alice is not hers, and a stranger may neither write to her nor
  // be written to.
  std::atomic<bool> mailControl{false};
  bool GetEmailControlState() override {
    Note(L"EM:?");
    return mailControl.load();
  }
  bool IsBlockedEmailAccount(const std::wstring& account) override {
    Note(L"EM:ACC," + account);
    return account == L"alice";
  }
  bool CheckEmailCorrespondent(const std::wstring& text, bool inbound) override {
    Note(std::wstring(L"EM:MSG,") + (inbound ? L"i," : L"o,") + text);
    return text.find(inbound ? L"spammer@" : L"stranger@") != std::wstring::npos;
  }
  void Note(const std::wstring& question) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(question);
  }

  std::wstring ProcessExtended(const std::wstring& body) override {
    if (body == L"PX:fetchemailclients" && mailControl.load()) {
      Note(body);
      return L"PX:list curl\u00FFperl\u00FF";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(body);
    // A packet rule: "CHAT" anywhere in a send.
    if (body == L"PX:packetrules") return L"1 40 0 0 4 67 72 65 84";
    if (body == L"PX:categorizessl") return L"PX:Y";
    std::wstring list;
    if (body == L"PX:fetchprivacydata") list = L"1234\u00FD2\u00FF";
    if (body == L"PX:fetchsearchterms") list = L"google.,q=%s,1,safe=active\u00FF";
    if (list.empty() || listFolder.empty()) return L"PX:N";
    const std::wstring reply = client::requests::WriteListReplyFile(list, listFolder);
    if (reply.starts_with(L"PX:file ")) {
      const std::string path = platform::text::WideToUtf8(reply.substr(8));
      if (chown(path.c_str(), listOwner, listOwner) != 0) return L"PX:err";
    }
    return reply;
  }
  // A page whose path names a blocked site, or the encrypted site
  // blocked.test, is blocked by its category.
  int CheckSite(const std::wstring& url, std::wstring&) override {
    if (url.find(L"/held-question") != std::wstring::npos) HoldQuestion();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_questions.push_back(L"URL:" + url);
    return url.find(L"/blocked-site") != std::wstring::npos || url.starts_with(L"https://blocked.test") ? 3 : 0;
  }

  // A question the client takes its time over: it says so ("asked" in
  // `holdFolder`) and answers once the test has done its part ("release"),
  // or after 30 s.
  void SetHoldFolder(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdFolder = folder;
  }
  void HoldQuestion() {
    std::filesystem::path holdFolder;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      holdFolder = m_holdFolder;
    }
    if (holdFolder.empty()) return;
    std::ofstream(holdFolder / "asked") << "asked";
    testkit::WaitUntil([&] { return std::filesystem::exists(holdFolder / "release"); });
  }

  std::vector<std::string> TakeQuestions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& q : m_questions) out.push_back(platform::text::WideToUtf8(q));
    m_questions.clear();
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::wstring> m_questions;
  std::filesystem::path m_holdFolder;
};

inline void SetRegistryText(const wchar_t* key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = platform::text::Utf8ToWide(text);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, wide.c_str(),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

inline void SetProviderMode(bool on) { ASSERT_TRUE(testkit::SetProviderMode(on)); }

using testkit::InstallProgram;

// The machine as provider mode finds it, made once per test program.
struct ProviderSetup {
  std::string skip;
  std::uint32_t uid = 0;
  fs::path root;
  fs::path etc;          // the private /etc
  fs::path testLibrary;  // the filter, readable by the test user
  fs::path productionLibrary;
  fs::path userPrograms;  // a folder the user may write
  RecordedClient client;
  std::unique_ptr<client::requests::CRequestServer> server;
  std::unique_ptr<testkit::HttpServer> allowed;
  std::unique_ptr<testkit::HttpServer> blocked;

  static ProviderSetup& Get() {
    static ProviderSetup setup;
    return setup;
  }

  // The recorded client on the member's link and a port of its own again
  // (after a test that ran the real client there); false when it does not
  // listen.
  bool RestartServer() {
    server = std::make_unique<client::requests::CRequestServer>(client, uid, common::requestport::FilterLinkPath(uid));
    if (!server->Start(0) || server->WaitListening() == 0 || !server->ServesFilterLink()) return false;
    const fs::path entry = common::requestport::RequestPortFolder() / kUserName;
    std::ofstream(entry, std::ios::trunc) << server->Port();
    return chown(entry.c_str(), uid, uid) == 0;
  }

  std::vector<std::string> Environment(const fs::path& library) const {
    std::vector<std::string> env = {"KINSHIELD_ROOT=" + root.string(), "HOME=/", "PATH=/usr/bin:/bin"};
    if (!library.empty()) env.push_back("LD_PRELOAD=" + library.string());
    return env;
  }

  std::string Url(const testkit::HttpServer& server, const std::string& path = "/ok.html") const {
    return std::string("http://") + kOriginIpv4 + ":" + std::to_string(server.port()) + path;
  }

 private:
  ProviderSetup() {
    skip = platform::netfilter::testing::EnterPrivateNetwork();
    if (!skip.empty()) return;
    for (const char* program : {"/usr/bin/curl", "/usr/bin/wget", "/usr/bin/python3"}) {
      if (access(program, X_OK) != 0) {
        skip = std::string("needs ") + program;
        return;
      }
    }
    uid = platform::netfilter::testing::UnusedOrdinaryUid();
    root = testkit::TestRoot();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    // A private copy of /etc over the real one, in this program's mount
    // namespace only: the test user's account and, later, ld.so.preload.
    etc = root / "etc";
    std::error_code error;
    fs::copy("/etc", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    const std::string id = std::to_string(uid);
    std::ofstream(etc / "passwd", std::ios::app) << kUserName << ":x:" << id << ":" << id << "::/nonexistent:/bin/false\n";
    std::ofstream(etc / "group", std::ios::app) << kUserName << ":x:" << id << ":\n";
    // The suite's group, as an installation makes it, when the machine has
    // none: the core gives it to the client it starts.
    if (getgrnam(platform::folders::kSuiteGroup) == nullptr) {
      gid_t free = 999;
      while (free >= 100 && getgrgid(free) != nullptr) --free;
      std::ofstream(etc / "group", std::ios::app) << platform::folders::kSuiteGroup << ":x:" << free << ":\n";
    }
    fs::remove(etc / "ld.so.preload", error);
    if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      skip = std::string("cannot mount a private /etc: ") + std::strerror(errno);
      return;
    }
    chmod(root.c_str(), 0755);
    const fs::path lib = root / "lib";
    testLibrary = testkit::InstallSocketFilter(KS_SOCKFILTER_TEST_LIBRARY, KS_SOCKFILTER_TEST_HELPER, lib);
    productionLibrary = testkit::InstallSocketFilter(KS_SOCKFILTER_LIBRARY, KS_SOCKFILTER_HELPER, lib);
    if (!testkit::MakeDataFolder()) {
      skip = "cannot make the suite's data folder";
      return;
    }
    userPrograms = root / "programs";
    fs::create_directories(userPrograms);
    chmod(userPrograms.c_str(), 0777);

    // The client's installation folder holds no client program: the filter
    // finds the client listening and never has to start one.
    const fs::path install = root / "opt" / "kinshield";
    fs::create_directories(install);
    SetRegistryText(L"Software\\Brackwater\\Settings", L"Dir", install.string());
    SetProviderMode(true);

    allowed = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{
        {"/ok.html", "allowed page\n"}, {"/blocked-site.html", "the blocked site's page\n"}});
    blocked = std::make_unique<testkit::HttpServer>(std::map<std::string, std::string>{{"/ok.html", "blocked page\n"}});
    std::string why;
    if (!allowed->Start(0, &why, kOriginIpv4) || !blocked->Start(0, &why, kOriginIpv4)) {
      skip = "test HTTP server: " + why;
      return;
    }
    client.blockedPort = std::to_wstring(blocked->port());
    client.listOwner = uid;
    client.listFolder = userPrograms;

    // The user's client on her filter link (root's here), and on her port,
    // whose table entry she made, for the core's mail proxy.
    server = std::make_unique<client::requests::CRequestServer>(client, uid, common::requestport::FilterLinkPath(uid));
    if (!server->Start(0) || server->WaitListening() == 0 || !server->ServesFilterLink()) {
      skip = "the client's request server did not start";
      return;
    }
    const fs::path ports = common::requestport::RequestPortFolder();
    fs::create_directories(ports.parent_path());
    chmod(ports.parent_path().c_str(), 0755);
    fs::create_directories(ports);
    chmod(ports.c_str(), 01777);
    const fs::path entry = ports / kUserName;
    std::ofstream(entry) << server->Port();
    chmod(entry.c_str(), 0644);
    if (chown(entry.c_str(), uid, uid) != 0) skip = "cannot give the port entry to the test user";
  }
};

class ProviderModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProviderSetup& setup = ProviderSetup::Get();
    if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
    SetProviderMode(true);
    setup.client.TakeQuestions();
  }
  ProviderSetup& S() { return ProviderSetup::Get(); }

  // Runs `command` through the shell as `uid`, standard error with the output.
  e2e::RunResult Run(std::uint32_t uid, const std::string& command, const fs::path& library) {
    return e2e::RunAs(uid, {"/bin/sh", "-c", command + " 2>&1"}, S().Environment(library));
  }

  static std::string Curl(const std::string& program, const std::string& url) {
    return program + " -sS --max-time 15 " + url;
  }
  static std::string Wget(const std::string& url) { return "/usr/bin/wget -nv --tries=1 --timeout=15 -O - " + url; }
  static std::string Python(std::uint16_t port) {
    return std::string("/usr/bin/python3 -c \"import socket; s = socket.create_connection(('") + kOriginIpv4 + "', " +
           std::to_string(port) + "), timeout=15); s.sendall(b'GET /ok.html HTTP/1.0\\r\\n\\r\\n'); "
           "print(s.recv(4096).decode())\"";
  }
};

inline bool Holds(const std::vector<std::string>& questions, const std::string& text) {
  return std::any_of(questions.begin(), questions.end(),
                     [&](const std::string& q) { return q.find(text) != std::string::npos; });
}

inline std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A port of the origin's address that nothing listens on.
inline std::uint16_t FreeOriginPort() {
  platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, kOriginIpv4, &address.sin_addr);
  socklen_t length = sizeof address;
  if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// True once something accepts connections at the origin's `port`.
inline bool OriginListens(std::uint16_t port) {
  platform::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, kOriginIpv4, &address.sin_addr);
  return connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The real client, as a member's machine in provider mode runs it: the
// stand-in web service holds the member ella, whose rules block the
// program wget and the blocked server's port; ksd, started as the test user
// with her remembered login and the member key a launcher hands over, logs
// her in and serves the request port. The filter in the user's programs asks
// it.
class ProviderWithRealClientTest : public ProviderModeTest {
 protected:
  void SetUp() override {
    ProviderModeTest::SetUp();
    if (IsSkipped()) return;
    m_folder = testkit::MakeTempDir("provider-ksd");
    chmod(m_folder.c_str(), 0755);
    // The web service under its real name, on loopback (the user's loopback
    // connections are not filtered; ksd's are never asked about anyway).
    static const bool named = [&] {
      std::ofstream(S().etc / "hosts", std::ios::app) << "\n127.0.0.1 services.kinshield.net\n";
      return true;
    }();
    (void)named;
    // The user's home under the root holds her registry hive and state.
    const fs::path home = S().root / "home" / kUserName;
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), S().uid, S().uid), 0);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    // Her runtime folder, as her logon makes it (the client's one-instance
    // lock lives there).
    for (const fs::path& folder : {S().root / "run", S().root / "run" / "user"}) {
      fs::create_directories(folder);
      chmod(folder.c_str(), 0755);
    }
    const fs::path runtime = S().root / "run" / "user" / std::to_string(S().uid);
    fs::create_directories(runtime);
    ASSERT_EQ(chown(runtime.c_str(), S().uid, S().uid), 0);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    DWORD everything = 15;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", REG_DWORD,
                              &everything, sizeof everything),
              ERROR_SUCCESS);
    // The client program where the filter and the suite look for it.
    m_ksd = InstallProgram(KS_KSD_PROGRAM, S().root / "opt" / "kinshield", "ksd");
    // Beside it what the client needs to start: the language library, the
    // toast bridge and the resource bundle.
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    testkit::InstallSignedLibrary(KS_TONGUEPICK_LIBRARY, m_ksd.parent_path());
    testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, m_ksd.parent_path());
    const fs::path share = S().root / "usr" / "share" / "kinshield";
    fs::create_directories(share);
    fs::copy(KS_RESOURCE_MODULES_DIR, share, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // ksd takes a port of its own from the table, and the member's filter
    // link: the recorded client's entry is set aside for this test, and it
    // stops serving the link.
    m_portEntry = common::requestport::RequestPortFolder() / kUserName;
    m_savedPort = ReadText(m_portEntry);
    fs::remove(m_portEntry);
    S().server->Stop();
  }

  void TearDown() override {
    StopClient();
    if (m_service) {
      EXPECT_EQ(m_service->Stop(), 0);
    }
    if (HasFailure()) std::cerr << ClientLog() << "\n--- stand-in\n" << ReadText(m_folder / "standin.out");
    std::error_code ignored;
    // Later tests find no client program to start, and the recorded client.
    if (!m_ksd.empty()) fs::remove(m_ksd, ignored);
    if (!m_portEntry.empty()) {
      fs::remove(m_portEntry, ignored);
      std::ofstream(m_portEntry) << m_savedPort;
      chmod(m_portEntry.c_str(), 0644);
      EXPECT_EQ(chown(m_portEntry.c_str(), S().uid, S().uid), 0);
      EXPECT_TRUE(S().RestartServer());
    }
  }

  void StartService(const std::string& seed) {
    std::ofstream(m_folder / "member.sql") << seed;
    m_service = std::make_unique<e2e::Background>(
        0,
        std::vector<std::string>{KS_STANDIN_PROGRAM, "--db", (m_folder / "service.sqlite").string(), "--seed",
                                 KS_STANDIN_FIXTURE, "--seed", (m_folder / "member.sql").string(), "--listen",
                                 "127.0.0.1:443", "--certs", m_folder.string(), "--host", "services.kinshield.net",
                                 "--word", "TwelveLetter", "--log", (m_folder / "requests.log").string(),
                                 "--categorisation", "0"},
        std::vector<std::string>{"KINSHIELD_ROOT=" + S().root.string()}, (m_folder / "standin.out").string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return ReadText(m_folder / "standin.out").find("categorisation ") != std::string::npos || !m_service->running();
    }));
    ASSERT_TRUE(m_service->running()) << ReadText(m_folder / "standin.out");
    chmod((m_folder / "ca.pem").c_str(), 0644);
    SetRegistryText(L"Software\\Brackwater\\Settings", L"AppURL", "services.kinshield.net");
    SetRegistryText(L"Software\\Brackwater\\Settings", L"ServiceCAFile", (m_folder / "ca.pem").string());
    SetRegistryText(L"Software\\Brackwater\\Settings", L"ServiceWord", "TwelveLetter");
  }

  // The member ella of the stand-in, whose rules block the program wget
  // and the blocked server's port.
  static std::string EllaSeed() {
    const std::string blockedPort = std::to_string(S().blocked->port());
    return std::string(R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('ella', 'parent', 'ella-pass', 3600,
   '[numusers]' || char(10) || '1' || char(10) || '' || char(10) ||
   '[apps]' || char(10) || 'ella,wget,the downloader' || char(10) || '' || char(10) ||
   '[ports]' || char(10) || 'ella,)sql") + blockedPort + R"sql(,chat' || char(10) || '' || char(10),
   '|user|ella<BR>|password|ella-pass<BR>|adminuser|parent<BR>|programcontrol|Y<BR>' ||
   '|localoverridesver|1<BR>|globaloverridesver|1<BR>');
)sql";
  }

  // The member's remembered login: sealed with her key (root's half) and
  // stored in her own hive (hers).
  void Remember(const std::string& member, const std::string& password) {
    const auto env = S().Environment(fs::path());
    e2e::RunResult sealed =
        e2e::RunAs(0, {KS_SAVEDLOGIN_PROGRAM, "--seal-for", std::to_string(S().uid), member, password}, env);
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    while (!sealed.output.empty() && sealed.output.back() == '\n') sealed.output.pop_back();
    const e2e::RunResult stored = e2e::RunAs(S().uid, {KS_SAVEDLOGIN_PROGRAM, "--store", sealed.output}, env);
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
  }

  // ksd as the core starts it for the member (her listener pipe, her key,
  // the suite's group, guarded until it makes itself non-dumpable, and
  // recorded as her client); returns once she is logged in.
  void StartClient() {
    std::int32_t pid = 0;
    ASSERT_EQ(core::service::StartClientProgram(S().uid, m_ksd, {m_ksd.string()}, S().Environment(fs::path()), &pid),
              platform::launch::LaunchResult::Ok);
    m_clientPid = pid;
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return ClientLog().find("AutoLogin:ella logged in") != std::string::npos || kill(m_clientPid, 0) != 0;
    })) << ClientLog();
    ASSERT_EQ(kill(m_clientPid, 0), 0) << ClientLog();
    ASSERT_NE(ClientLog().find("AutoLogin:ella logged in"), std::string::npos) << ClientLog();
  }

  void StopClient() {
    if (m_clientPid <= 0) return;
    kill(m_clientPid, SIGTERM);
    EXPECT_TRUE(testkit::WaitUntil([&] { return kill(m_clientPid, 0) != 0; })) << "ksd did not end";
    m_clientPid = 0;
  }

  // Every log ksd wrote under the root (UTF-16LE).
  std::string ClientLog() const {
    std::string out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(S().root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() != "ksd.log") continue;
      out += platform::text::WideToUtf8(platform::text::Utf16LeToWide(ReadText(it->path())));
    }
    return out;
  }

  static ProviderSetup& S() { return ProviderSetup::Get(); }

  fs::path m_folder;
  fs::path m_ksd;
  fs::path m_portEntry;
  std::string m_savedPort;
  std::unique_ptr<e2e::Background> m_service;
  pid_t m_clientPid = 0;
};

}  // namespace provider_e2e
