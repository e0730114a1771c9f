// The client's main road end to end: inside the test's network namespace
// the real core runs, the stand-in service answers the web-service login and
// the categorisation protocol, and the core's launcher starts the test
// user's real client program (ksd) as that user. ksd binds to the core
// through the signed client library, logs the member in by the remembered
// login and decides every URL from the member's overrides and the pages'
// categories. curl as the user then sees the allowed page, the denied page
// with the category's reason, and the page of a site of a blocked category
// that the member's override allows. The member filters inappropriate
// videos: a video page passes or is denied as the video site's feed (the
// stand-in's) judges the video. Access protection runs all along, as on an
// installed machine: the member's client still stores her lists, in her own
// folder of the data folder.
//
// The roads ksd was built with are reached the same way: a keyword list of
// thousands of words reaches the core whole, forced logouts tell the truth
// and a later login brings the member back without a restart, the time
// allowance runs out and is kept across a killed client, the login sends
// the device's ids, offers an update that goes to the update service, sets
// the summary report's schedule, and the core carries out the client's
// orders (refresh, cut connections, block the media player).
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/requestport/filter_link.h"
#include "client/usagelog/usage_log_files.h"
#include "common/accesscode/access_code.h"
#include "common/protocol/client_protocol.h"
#include "common/refreshd/testing/recording_update_service.h"
#include "core/service/debuglog/core_debug_log.h"
#include "platform/base/unique_fd.h"
#include "platform/filestore/file_store.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/pipe/pipe_result.h"
#include "platform/pipe/unix_peer.h"
#include "platform/process/process_credentials.h"
#include "platform/process/process_list.h"
#include "platform/session/login_records.h"
#include "sockfilter/link/unix_link_transport.h"
#include "tests/e2e/client_road_install.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/hole_table.h"
#include "tests/e2e/member_display.h"
#include "tests/testkit/provider_mode.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace {

constexpr const wchar_t* kSettings = L"Software\\Brackwater\\Settings";
constexpr const char* kServiceHost = kClientRoadServiceHost;
constexpr const char* kVideoHost = "www.youtube.com";
constexpr const char* kVideoFeedHost = "gdata.youtube.com";

// ella blocks category 1; school.example is in that category and her own
// override allows it; news.example is in it too; plain.example has none.
// She filters inappropriate videos.
constexpr const char* kSeed = R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('ella', 'parent', 'ella-pass', 3600,
   '[numusers]' || char(10) || '1' || char(10) || '' || char(10) ||
   '[SOALLOWS]' || char(10) || 'ella,school.example' || char(10) || '' || char(10) ||
   '[SODENIES]' || char(10) || 'ella,games.example' || char(10) || '' || char(10),
   '|user|ella<BR>|password|ella-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>|localoverrides|Y<BR>' ||
   '|localoverridesver|1<BR>|globaloverridesver|1<BR>|filteryoutuberacy|Y<BR>');
INSERT OR REPLACE INTO categories(host, mask) VALUES ('school.example', 2), ('news.example', 2);
)sql";

std::string WaitForLine(Background& program, const fs::path& output, const std::string& prefix) {
  std::string text;
  testkit::WaitUntil(
      [&] { return (text = ReadFile(output)).find(prefix) != std::string::npos || !program.running(); });
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

// The answer the client logged to the request whose line starts at `request`
// in its log: the next answer line from the same process and thread, as
// other threads answer the core's own requests meanwhile. Empty when none.
std::string AnswerLoggedTo(const std::string& logs, std::size_t request) {
  const std::size_t lineStart = logs.rfind('\n', request) + 1;  // npos + 1 is 0
  const std::size_t who = logs.find(" p:", lineStart);
  if (who == std::string::npos || who > request) return {};
  const std::string thread = logs.substr(who, logs.find(' ', who + 1) - who);
  for (std::size_t at = logs.find('\n', request); at != std::string::npos; at = logs.find('\n', at + 1)) {
    const std::size_t end = logs.find('\n', at + 1);
    const std::string line = logs.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    const std::size_t answer = line.find("InspectInbound:Response ");
    if (answer != std::string::npos && line.find(thread + " ") != std::string::npos) {
      return line.substr(answer + std::string("InspectInbound:Response ").size());
    }
  }
  return {};
}

std::wstring ReadRegistryString(const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  return value;
}

DWORD ReadRegistryDWORD(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

// Ends the clients the core started for the test user (SIGTERM, as at a
// logout) and waits for each to end: an ending client logs the member out
// and reports her time to the service, which a loaded machine can make
// take many seconds. How many ended.
std::size_t StopClients() {
  std::vector<platform::process::ProcessEntry> processes;
  platform::process::TakeProcessSnapshot(&processes);
  std::size_t stopped = 0;
  const fs::path program = Installation::Get().root / "opt" / "kinshield" / "ksd";
  for (const auto& process : processes) {
    if (platform::process::ExecutablePath(process.pid) != program) continue;
    kill(static_cast<pid_t>(process.pid), SIGTERM);
    if (testkit::WaitUntil([&] { return !platform::process::IsProcessAlive(process.pid); })) ++stopped;
  }
  return stopped;
}

class ClientRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_at.skip.empty()) GTEST_SKIP() << m_at.skip;
    static const std::string hostsError = AddLineInPrivate(
        "/etc/hosts", m_at.root / "hosts-road",
        // The web service on loopback, for the client; the sites the member
        // visits where the namespace's origins are (her loopback
        // connections are not filtered).
        std::string("127.0.0.1 ") + kServiceHost + " " + kVideoFeedHost + "\n" +
            platform::netfilter::testing::kOriginIpv4 + " plain.example news.example school.example games.example arcade.example " +
            kVideoHost);
    ASSERT_EQ(hostsError, "");
    // The data folder belongs to the suite's group, which the core gives
    // the clients it starts (the test user is not in it).
    ASSERT_EQ(MakeSuiteGroup(m_at), "");
    // The account the views of the client's own pages run as.
    ASSERT_NE(ViewAccount(m_at), 0u);

    // The core lays the data folder out and makes the member's own folder,
    // where her client stores her lists; another test's lists go first.
    std::error_code ignored;
    fs::remove_all(platform::folders::MemberFolder(m_at.uid), ignored);
    // Access protection runs, as on an installed machine: the platform's
    // access-control libraries are in place (earlier ones set aside).
    const fs::path platformFolder = m_at.root / "opt" / "norvane";
    m_setAside = testkit::MakeTempDir("clientroad-aside");
    for (const char* library : {"libnrvkvga.so", "libnrvapfa.so"}) {
      for (const std::string& name : {std::string(library), std::string(library) + ".sig"}) {
        if (fs::exists(platformFolder / name)) fs::rename(platformFolder / name, m_setAside / name);
      }
    }
    // The client program and what it needs beside it, the member's home
    // and her desktop shell, whose environment the core's launcher gives
    // the client.
    const ClientRoadFiles files = {KS_KSD_PROGRAM,        KS_VIEW_PROGRAM,          KS_NRVBKWCORE_LIBRARY,
                                   KS_TONGUEPICK_LIBRARY, KS_TOASTBRIDGE_LIBRARY,   KS_RESOURCE_MODULES_DIR,
                                   KS_NRVKVGA_LIBRARY,    KS_NRVAPFA_LIBRARY};
    ASSERT_EQ(InstallClientRoad(files, m_at.root, m_at.uid, kUserName, m_at.programs), "");

    m_folder = testkit::MakeTempDir("clientroad");
    chmod(m_folder.c_str(), 0755);
  }

  // The other tests of the program have no client program to start, no
  // access protection unless they install it, and find the platform's
  // libraries as they were.
  void TearDown() override {
    if (!m_at.skip.empty()) return;
    std::error_code ignored;
    fs::remove(m_at.root / "opt" / "kinshield" / "cat", ignored);
    for (const char* library : {"libnrvkvga.so", "libnrvapfa.so"}) {
      for (const std::string& name : {std::string(library), std::string(library) + ".sig"}) {
        fs::remove(m_at.root / "opt" / "norvane" / name, ignored);
      }
    }
    if (!m_setAside.empty()) {
      for (const auto& entry : fs::directory_iterator(m_setAside, ignored)) {
        fs::rename(entry.path(), m_at.root / "opt" / "norvane" / entry.path().filename(), ignored);
      }
    }
    for (const char* program : {"ksd", "ksd.sig", "ksview"}) {
      fs::remove(m_at.root / "opt" / "kinshield" / program, ignored);
    }
    HKEY settings = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                      &settings) == ERROR_SUCCESS) {
      RegDeleteValueW(settings, L"DesktopShells");
      RegDeleteValueW(settings, L"WebDomain");
      RegDeleteValueW(settings, L"LastAdminUser");
      RegCloseKey(settings);
    }
  }

  // The stand-in of the web service and the categorisation server, seeded
  // with the fixture family and `seed`, under the service's real name; the
  // client's settings point at it.
  void StartService(const std::string& seed, const std::vector<std::string>& more = {}) {
    std::ofstream(m_folder / "road.sql") << seed;
    std::vector<std::string> command = ClientRoadServiceCommand(
        KS_STANDIN_PROGRAM, m_folder, {KS_STANDIN_FIXTURE, m_folder / "road.sql"}, {kServiceHost, kVideoFeedHost});
    command.insert(command.end(), more.begin(), more.end());
    m_service = std::make_unique<Background>(0, command,
                                             std::vector<std::string>{"KINSHIELD_ROOT=" + m_at.root.string()},
                                             (m_folder / "standin.out").string());
    ASSERT_NE(WaitForLine(*m_service, m_folder / "standin.out", "categorisation "), "")
        << ReadFile(m_folder / "standin.out");
    chmod((m_folder / "ca.pem").c_str(), 0644);
    ASSERT_EQ(PointClientAtService(m_folder / "ca.pem"), "");
  }

  // The login ksd finds remembered for the test user.
  // The remembered login, sealed with the member's own key (root's half)
  // and stored in her hive (hers); only the client the core starts for her
  // holds that key.
  void Remember(const std::string& member, const std::string& password) {
    ASSERT_EQ(RememberLogin(KS_SAVEDLOGIN_PROGRAM, m_at.uid, member, password, Environment()), "");
  }

  // The user's desktop (whose environment, `desktopEnvironment`, the core's
  // launcher gives the client) and the core, which starts the user's ksd at
  // its first question.
  void StartDesktopAndCore(const std::vector<std::string>& desktopEnvironment = Environment()) {
    m_desktop = std::make_unique<Background>(m_at.uid, std::vector<std::string>{(m_at.programs / "ksdesktop").string(), "600"},
                                             desktopEnvironment, "/dev/null");
    ASSERT_TRUE(platform::session::WriteLoginRecords(
        platform::session::LoginRecordsFile(), {{kUserName, "pts/9", static_cast<std::uint32_t>(m_desktop->pid())}}));
    const std::string journal = ReadFile(m_at.journal);
    const std::size_t starts = CountOf(journal, "source-start status=0");
    const std::size_t policies = CountOf(journal, "policy-apply ");
    const std::size_t updates = CountOf(journal, "policy-update ");
    m_coreOut = m_at.root / "road-core.out";
    m_core = std::make_unique<Background>(0, std::vector<std::string>{KS_CORE_PROGRAM}, Environment(), m_coreOut.string());
    ASSERT_TRUE(WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(m_coreOut);
    // The client's own connections pass unfiltered: it carries the maker's
    // signature, which the core's rule leaves alone; here the maker is the
    // build's test signer, named to the core as the product's own.
    const RunResult ignored = RunAs(0,
                                    {KS_KSPIPE_PROGRAM, "BKWCore_Filter", kClientRoadOwnTrafficRule},
                                    Environment());
    ASSERT_EQ(ignored.output, "OK\n");
    testkit::WaitUntil([&] { return CountOf(ReadFile(m_at.journal), "policy-update ") > updates; });
    ASSERT_GT(CountOf(ReadFile(m_at.journal), "policy-update "), updates) << ReadFile(m_at.journal);
  }

  // A question to the user's ksd on its listener pipe, as the core asks;
  // the reply without its trailer.
  std::string AskClient(const std::wstring& body) {
    static std::uint32_t id = 100;
    std::wstring answer;
    platform::pipe::TransactOptions options;
    // A login the client makes for a question goes to the stand-in service
    // and back: on a busy machine that takes its time.
    options.timeoutMs = static_cast<std::uint32_t>(testkit::kWaitLimit.count());
    const std::wstring pipe = L"BKWCore_Listener-S-1-22-1-" + std::to_wstring(m_at.uid);
    // This process asks only the client the suite started and found genuine
    // (a restarted client is checked anew).
    platform::pipe::VerifyListenerServer(m_at.uid);
    const platform::pipe::PipeResult result =
        platform::pipe::TransactPipeText(pipe, common::protocol::BuildClientRequest(++id, body), answer, options);
    if (result != platform::pipe::PipeResult::Ok) {
      return std::string("(no answer: ") + platform::pipe::PipeResultName(result) + ")";
    }
    const std::string text = platform::text::WideToUtf8(answer);
    return text.substr(0, text.find('!'));
  }

  // Repeats the request until `done` accepts its answer: the client is
  // started by the core's first question and answers once its login is
  // through, so the first answers may still be the core's own. Each answer
  // is read as a browser reads it (a denied page up to its head), however
  // long a busy machine takes to send it.
  template <class Done>
  RunResult CurlUntil(const std::string& url, Done done) {
    RunResult last;
    testkit::WaitUntil([&] { return done(last = CurlBlocked(m_at.uid, url)); }, testkit::kWaitLimit,
                       std::chrono::milliseconds(200));
    return last;
  }

  // The bank the service keeps for `member`, in seconds.
  std::int64_t ServiceBank(const std::string& member) {
    const RunResult row = RunAs(0, {"/usr/bin/sqlite3", (m_folder / "service.sqlite").string(),
                                    "SELECT seconds_left FROM members WHERE name = '" + member + "'"},
                                {});
    return row.output.empty() ? -1 : std::stoll(row.output);
  }

  // A file of the data folder, read while access protection runs: the
  // protection refuses this test's own opens there, so it is read through
  // one of the suite's programs (a cat in its program folder).
  std::string ReadAsSuite(const fs::path& file) {
    const fs::path suiteCat = m_at.root / "opt" / "kinshield" / "cat";
    std::error_code error;
    if (!fs::exists(suiteCat, error)) {
      fs::copy_file("/usr/bin/cat", suiteCat, fs::copy_options::overwrite_existing, error);
      chmod(suiteCat.c_str(), 0755);
    }
    const RunResult read = RunAs(0, {suiteCat.string(), file.string()}, Environment());
    return read.exitCode == 0 ? read.output : std::string();
  }
  std::string ClientLogs() {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(m_at.root, fs::directory_options::skip_permission_denied)) {
      if (entry.path().filename() != "ksd.log") continue;
      out += "--- " + entry.path().string() + "\n" +
             platform::text::WideToUtf8(platform::text::Utf16LeToWide(ReadAsSuite(entry.path()))) + "\n";
    }
    return out;
  }

  // The client's own debug logs (UTF-8), read while it runs.
  std::string ClientDebugLogs() {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(m_at.root, fs::directory_options::skip_permission_denied)) {
      if (entry.path().filename() == "nrvLookwardDEBUG1.log") out += ReadAsSuite(entry.path());
    }
    return out;
  }

  // The last lines of the core's own log, read once the core has stopped
  // (while it runs, access protection refuses this test's opens there).
  std::string CoreLogTail(std::size_t lines = 4000) {
    const std::string log =
        ReadFile(platform::folders::DataFolder() / "app-support" / "nrvbkwcoreDEBUG.log");
    std::size_t start = log.size();
    for (std::size_t seen = 0; start > 0 && seen <= lines; --start) {
      if (log[start - 1] == '\n') ++seen;
    }
    return "--- the core's log, last lines\n" + log.substr(start) + "\n";
  }

  // Every view process the core started for the member, and WebKit's
  // processes below each, runs as the suite's view account: she can read
  // none of their memory or environment. No name in the abstract socket
  // space leads to a view (there is none to connect to first).
  void ExpectViewsOutOfHerReach() {
    const fs::path view = m_at.root / "opt" / "kinshield" / "ksview";
    std::vector<platform::process::ProcessEntry> processes;
    platform::process::TakeProcessSnapshot(&processes);
    std::vector<std::uint32_t> tree;
    for (const auto& process : processes) {
      if (platform::process::ExecutablePath(process.pid) == view) tree.push_back(process.pid);
    }
    ASSERT_FALSE(tree.empty()) << "no view process runs";
    const std::size_t views = tree.size();
    const auto parentOf = [](std::uint32_t pid) -> std::uint32_t {
      const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
      const std::size_t at = status.find("\nPPid:");
      return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(status.c_str() + at + 6, nullptr, 10));
    };
    for (std::size_t i = 0; i < tree.size(); ++i) {
      for (const auto& process : processes) {
        if (parentOf(process.pid) == tree[i]) tree.push_back(process.pid);
      }
    }
    EXPECT_GT(tree.size(), views) << "WebKit's processes run below the views";
    for (const std::uint32_t pid : tree) {
      SCOPED_TRACE("process " + std::to_string(pid) + " " + platform::process::ExecutablePath(pid).string());
      const auto credentials = platform::process::ReadProcessCredentials(pid);
      ASSERT_TRUE(credentials);
      EXPECT_EQ(credentials->uid, ViewAccount(m_at));
      const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
      EXPECT_NE(RunAs(m_at.uid, {"/bin/cat", environ}, Environment()).exitCode, 0) << "she reads its environment";
    }
    EXPECT_EQ(ReadFile("/proc/net/unix").find("kinshield-view"), std::string::npos);
  }

  void StopAll() {
    if (m_core) {
      EXPECT_EQ(m_core->Stop(), 0) << ReadFile(m_coreOut);
    }
    StopClients();
    if (m_service) {
      EXPECT_EQ(m_service->Stop(), 0);
    }
    if (HasFailure()) std::cerr << ClientLogs();
  }

  Installation& m_at = Installation::Get();
  fs::path m_folder;
  fs::path m_setAside;
  fs::path m_coreOut;
  std::unique_ptr<Background> m_service;
  std::unique_ptr<Background> m_desktop;
  std::unique_ptr<Background> m_core;
};

TEST_F(ClientRoadTest, TheUsersOwnClientDecidesByOverridesAndCategories) {
  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore();

  const auto port = std::to_string(m_at.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto denied = [](const RunResult& r) { return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0; };

  const RunResult allowed = CurlUntil("http://plain.example:" + port + "/ok.html", page);
  EXPECT_TRUE(page(allowed)) << allowed.output << "\n--- core\n" << ReadFile(m_coreOut);

  const RunResult blocked = CurlUntil("http://news.example:" + port + "/ok.html", denied);
  EXPECT_TRUE(denied(blocked)) << blocked.output;
  EXPECT_NE(blocked.output.find("&r=cat%26cat%3D1%2C"), std::string::npos) << blocked.output;
  EXPECT_EQ(blocked.output.find("ok page"), std::string::npos) << blocked.output;

  // The hole table's rows for a client that decides by host names: each is
  // decided as nginx and the Python server read it.
  {
    HoleOrigins origins(/*with443=*/false);
    ASSERT_EQ(origins.skip(), "");
    int index = 0;
    for (const HoleRow& row : HoleRows("news.example", /*byHostOnly=*/true, /*with443=*/false)) {
      RunHoleRow(m_at.uid, origins, row, "ksd-row" + std::to_string(++index), "news.example");
    }
  }

  const RunResult overridden = CurlUntil("http://school.example:" + port + "/ok.html", page);
  EXPECT_TRUE(page(overridden)) << overridden.output;

  // Video pages, on the site's usual port: the feed passes the clean video
  // and marks the other restricted.
  testkit::HttpServer videoSite({{"/watch?v=cleanVid01", "<html>clean video</html>\n"},
                                 {"/watch?v=racyVid_02", "<html>late show</html>\n"}});
  std::string videoError;
  ASSERT_TRUE(videoSite.Start(80, &videoError, platform::netfilter::testing::kOriginIpv4)) << videoError;
  auto video = [](const RunResult& r) { return r.output.find("<html>clean video</html>") != std::string::npos; };
  const RunResult cleanVideo = CurlUntil(std::string("http://") + kVideoHost + "/watch?v=cleanVid01", video);
  EXPECT_TRUE(video(cleanVideo)) << cleanVideo.output;
  const RunResult racyVideo = CurlUntil(std::string("http://") + kVideoHost + "/watch?v=racyVid_02", denied);
  EXPECT_TRUE(denied(racyVideo)) << racyVideo.output;
  EXPECT_NE(racyVideo.output.find("&r=yt"), std::string::npos) << racyVideo.output;
  EXPECT_EQ(racyVideo.output.find("late show"), std::string::npos) << racyVideo.output;

  // The client that answered is ksd, logged in as ella through the
  // stand-in, and it asked the categorisation server.
  const std::string requests = ReadFile(m_folder / "requests.log");
  EXPECT_NE(requests.find("user=ella&password=ella%2Dpass"), std::string::npos) << requests;
  // The user may not write the machine's settings: the login's values
  // reach them through the core, which writes them for its bound client.
  wchar_t admin[64] = {};
  DWORD adminSize = sizeof admin;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"LastAdminUser",
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, admin, &adminSize),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(admin), L"parent");
  EXPECT_NE(requests.find("/feeds/api/videos/racyVid_02"), std::string::npos) << requests;

  // All of it with access protection on: her client stored her lists in her
  // own folder, which protection leaves to her.
  const fs::path hers = platform::folders::MemberFolder(m_at.uid);
  struct stat st {};
  ASSERT_EQ(lstat((hers / "user.prefs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, m_at.uid);
  EXPECT_EQ(st.st_mode & 077, 0u);

  EXPECT_EQ(m_core->Stop(), 0) << ReadFile(m_coreOut);
  // Read once the core is gone: while it runs, protection refuses this
  // test's own opens in the data folder.
  EXPECT_NE(ReadFile(platform::folders::DataFolder() / "app-support" / "nrvbkwcoreDEBUG.log").find("Inside flag condition"),
            std::string::npos)
      << "access protection did not run";
  EXPECT_EQ(StopClients(), 1u);
  // The member's time went to the service when her client stopped.
  EXPECT_NE(ReadFile(m_folder / "requests.log").find("\ttimebank\t"), std::string::npos);
  EXPECT_NE(ClientLogs().find("Application stop"), std::string::npos);
  EXPECT_EQ(m_service->Stop(), 0);
  if (HasFailure()) std::cerr << ClientLogs() << CoreLogTail();
}

// Provider mode: none of the member's traffic passes the core, yet the
// core starts her client at her logon (the socket filter in her programs
// talks only to a client the core started), and that client serves her
// filter link in the data folder, where only the suite's group may put a
// socket: its listener holds the group and is hers.
TEST_F(ClientRoadTest, InProviderModeTheCoreStartsHerClientWhichServesHerFilterLink) {
  struct ProviderModeOn {
    ProviderModeOn() { EXPECT_TRUE(testkit::SetProviderMode(true)); }
    ~ProviderModeOn() { testkit::SetProviderMode(false); }
  } providerMode;
  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore();
  const fs::path link = common::requestport::FilterLinkPath(m_at.uid);
  struct stat st {};
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return lstat(link.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  })) << ClientLogs();
  EXPECT_EQ(st.st_uid, m_at.uid);
  // The file is there from its bind; the link is served from its listen.
  platform::UniqueFd fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  link.string().copy(address.sun_path, sizeof address.sun_path - 1);
  int connectError = 0;
  const bool connected = testkit::WaitUntil([&] {
    fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    connectError = errno;
    return false;
  });
  EXPECT_TRUE(connected) << std::strerror(connectError);
  const std::optional<sockfilter::ListenerCredentials> listener =
      connected ? platform::pipe::ReadUnixPeerCredentials(fd.Get()) : std::nullopt;
  EXPECT_TRUE(listener) << ClientLogs();
  if (listener) {
    EXPECT_TRUE(sockfilter::IsGenuineListener(*listener, m_at.uid, SuiteGroupId()));
    EXPECT_EQ(listener->uid, m_at.uid);
  }
  fd.Reset();
  // Her programs reach it, access protection on: a question, framed as the
  // filter frames it, is answered.
  const RunResult asked = RunAs(
      m_at.uid,
      {"/usr/bin/python3", "-c",
       "import socket\ns = socket.socket(socket.AF_UNIX)\ns.connect('" + link.string() +
           "')\ns.sendall('7!PX:getclientstate~~!'.encode())\nprint(s.recv(100).decode())"},
      Environment());
  EXPECT_NE(asked.output.find("!7~~!"), std::string::npos) << asked.output;
  StopAll();
}

// Provider mode switched on and off again while the core runs, with access
// protection on as on an installed machine, as the diagnostics tool
// switches it (the value "1" under the GUID key). On: the core restarts her
// client, which serves her filter link; the socket filter in her program
// reads what it needs (whether provider mode is on, the install folder, the
// denied page) and asks that client: an allowed page passes, a blocked one
// gets the denied page and never reaches the origin; the core lets her
// connections pass (a program without the filter is not filtered). Off:
// her client is restarted again and the core decides her programs, the
// filter still loaded in them, as before. Nothing is restarted by hand.
TEST_F(ClientRoadTest, ProviderModeSwitchedWhileTheCoreRunsReachesHerClientAndPrograms) {
  struct ProviderModeOff {
    ~ProviderModeOff() { testkit::SetProviderMode(false); }
  } providerModeOff;
  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore();
  const auto port = std::to_string(m_at.server->port());
  const std::string allowedUrl = "http://plain.example:" + port + "/ok.html";
  const std::string blockedUrl = "http://news.example:" + port + "/blocked.html";
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto secret = [](const RunResult& r) { return r.output.find("secret page") != std::string::npos; };
  auto denied = [](const RunResult& r) {
    return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0 && r.output.find("r=cat") != std::string::npos;
  };
  // The filter where the package puts it (root's, its helper beside it),
  // loaded into her curl.
  static const fs::path library =
      testkit::InstallSocketFilter(KS_SOCKFILTER_TEST_LIBRARY, KS_SOCKFILTER_TEST_HELPER, m_at.root / "lib");
  std::vector<std::string> withFilter = Environment();
  withFilter.push_back("LD_PRELOAD=" + library.string());
  auto filteredCurl = [&](const std::string& url, auto done) {
    RunResult last;
    testkit::WaitUntil([&] { return done(last = CurlBlocked(m_at.uid, url, "/usr/bin/curl", withFilter)); },
                       testkit::kWaitLimit, std::chrono::milliseconds(200));
    return last;
  };
  auto originSaw = [&](const std::string& path) {
    const auto requests = m_at.server->Requests();
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "GET " + path));
  };
  ASSERT_TRUE(page(CurlUntil(allowedUrl, page))) << ReadFile(m_coreOut);

  ASSERT_TRUE(testkit::SetProviderMode(true));
  const RunResult allowed = filteredCurl(allowedUrl, page);
  EXPECT_TRUE(page(allowed)) << allowed.output << ClientLogs() << CoreLogTail(200);
  const std::size_t secretsBefore = originSaw("/blocked.html");
  const RunResult blocked = filteredCurl(blockedUrl, denied);
  EXPECT_TRUE(denied(blocked)) << blocked.output;
  EXPECT_FALSE(secret(blocked)) << blocked.output;
  EXPECT_EQ(originSaw("/blocked.html"), secretsBefore) << "the blocked page reached the origin";
  EXPECT_EQ(blocked.output.find("connections refused"), std::string::npos) << blocked.output;
  // The socket filter decides in the firewall engine's place: the core
  // passes what her programs send.
  EXPECT_TRUE(secret(CurlBlocked(m_at.uid, blockedUrl)));

  ASSERT_TRUE(testkit::SetProviderMode(false));
  const RunResult coreBlocked = filteredCurl(blockedUrl, denied);
  EXPECT_TRUE(denied(coreBlocked)) << coreBlocked.output << CoreLogTail(200);
  EXPECT_NE(coreBlocked.output.find("&r=cat%26cat%3D1%2C"), std::string::npos) << "not the core's answer";
  const std::size_t secretsAfter = originSaw("/blocked.html");
  EXPECT_TRUE(page(filteredCurl(allowedUrl, page)));
  EXPECT_TRUE(denied(CurlBlocked(m_at.uid, blockedUrl)));
  EXPECT_EQ(originSaw("/blocked.html"), secretsAfter);
  StopAll();
}

// A site blocked on the spot at the member's computer, on the road the
// parent's block dialog takes inside ksd (the session's block request; here
// asked as the core asks ksd, "PX:blocksite"): the service takes the block
// with the member's credentials, ksd fetches her rules again, and her very
// next request for the site through the core gets the denied page.
TEST_F(ClientRoadTest, ASiteBlockedOnTheSpotIsDeniedAtTheMembersNextRequest) {
  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore();

  const std::string url = "http://arcade.example:" + std::to_string(m_at.server->port()) + "/ok.html";
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto denied = [](const RunResult& r) { return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0; };
  const RunResult before = CurlUntil(url, page);
  ASSERT_TRUE(page(before)) << before.output << "\n--- core\n" << ReadFile(m_coreOut);

  EXPECT_EQ(AskClient(L"PX:blocksite arcade.example"), "PX:ok");
  const std::string requests = ReadFile(m_folder / "requests.log");
  EXPECT_NE(requests.find("command\tblocksite"), std::string::npos) << requests;

  // The next request, once: no waiting for a later settings download.
  const RunResult after = CurlBlocked(m_at.uid, url);
  EXPECT_TRUE(denied(after)) << after.output;
  EXPECT_NE(after.output.find("&r=ovr"), std::string::npos) << "denied by her own override: " << after.output;
  EXPECT_EQ(after.output.find("ok page"), std::string::npos) << after.output;
  // Another site of hers is still decided as before.
  const RunResult other =
      CurlBlocked(m_at.uid, "http://plain.example:" + std::to_string(m_at.server->port()) + "/ok.html");
  EXPECT_TRUE(page(other)) << other.output;
  StopAll();
}

// The same block asked the parent's way: from the tray menu of the
// member's client on her own display, with her desktop's session bus and a
// StatusNotifierItem host on it (the tests' own, as a panel is). The host
// shows the client's item and its menu; a click on "Block a site..." opens
// the block dialog on her display, the site typed there goes to the
// service, and her next request for it through the core is denied.
TEST_F(ClientRoadTest, AParentBlocksASiteFromTheTrayMenuAndTheMembersNextRequestIsDenied) {
  const MemberDisplay display(m_at.uid, m_folder);
  ASSERT_EQ(display.error(), "");
  // Her session bus, in a folder of hers.
  const fs::path busFolder = m_folder / "member-bus";
  fs::create_directories(busFolder);
  {
    const platform::UniqueFd folder(open(busFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(folder && fchown(folder.Get(), m_at.uid, m_at.uid) == 0 && fchmod(folder.Get(), 0700) == 0);
  }
  const std::string bus = "unix:path=" + (busFolder / "bus").string();
  Background busDaemon(m_at.uid, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus},
                       display.Environment(), "/dev/null");
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::exists(busFolder / "bus"); }));
  std::vector<std::string> desktop = display.Environment();
  desktop.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  const fs::path itemHost = m_at.programs / "kssnihost";
  fs::copy_file(KS_SNI_HOST_PROGRAM, itemHost, fs::copy_options::overwrite_existing);
  chmod(itemHost.c_str(), 0755);
  const fs::path itemHostOut = m_folder / "itemhost.out";
  Background panel(m_at.uid, {itemHost.string(), "watch"}, desktop, itemHostOut.string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadFile(itemHostOut).find("ready\n") != std::string::npos; }))
      << ReadFile(itemHostOut);

  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore(desktop);
  const std::string url = "http://arcade.example:" + std::to_string(m_at.server->port()) + "/ok.html";
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto denied = [](const RunResult& r) { return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0; };
  ASSERT_TRUE(page(CurlUntil(url, page))) << ReadFile(m_coreOut);

  // Her client's icon is an item of the host, green while she is filtered.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadFile(itemHostOut).find("registered ") != std::string::npos; }))
      << ClientLogs();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return RunAs(m_at.uid, {itemHost.string(), "props"}, desktop, std::chrono::seconds(90)).output.find(
               "IconName=130\n") != std::string::npos;
  }));
  const RunResult clicked =
      RunAs(m_at.uid, {itemHost.string(), "click", "Block a site..."}, desktop, std::chrono::seconds(90));
  ASSERT_EQ(clicked.exitCode, 0) << clicked.output
                                 << RunAs(m_at.uid, {itemHost.string(), "menu"}, desktop, std::chrono::seconds(90)).output;

  // The block dialog on her display: the site typed, then Return.
  const std::string title = "^Brackwater Kinshield$";
  std::string dialog;
  ASSERT_TRUE(testkit::WaitUntil([&] { return !(dialog = display.ShownWindow(title)).empty(); })) << ClientLogs();
  EXPECT_EQ(RunAs(0, {"/usr/bin/xdotool", "windowfocus", "--sync", dialog, "type", "--delay", "20", "arcade.example"},
                  display.Environment())
                .exitCode,
            0);
  const fs::path shot = fs::path(KS_SHOTS_DIR) / "tray-block-site-dialog.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(testkit::WaitUntil([&] { return display.SaveShot(dialog, shot) && MemberDisplay::Colours(shot) > 1; }));
  EXPECT_EQ(RunAs(0, {"/usr/bin/xdotool", "windowfocus", "--sync", dialog, "key", "Return"}, display.Environment())
                .exitCode,
            0);
  // The dialog closes once the service took the block and her rules were
  // fetched again.
  EXPECT_TRUE(testkit::WaitUntil([&] { return display.ShownWindow(title).empty(); }));
  // The block's command may reach the service only after the dialog has
  // gone: its line is waited for.
  std::string requests;
  testkit::WaitUntil([&] {
    requests = ReadFile(m_folder / "requests.log");
    return requests.find("command\tblocksite") != std::string::npos;
  });
  EXPECT_NE(requests.find("command\tblocksite"), std::string::npos) << requests;

  const RunResult after = CurlBlocked(m_at.uid, url);
  EXPECT_TRUE(denied(after)) << after.output;
  EXPECT_NE(after.output.find("&r=ovr"), std::string::npos) << "denied by her own override: " << after.output;
  StopAll();
  panel.Stop();
  busDaemon.Stop();
}

// ella2's account asks for everything ksd was built to do: a keyword list of
// 5,000 words, the network cut at logout, a daily summary report, the media
// player's controls; and the service offers a newer build with its MD5.
std::string RoadsSeed() {
  // One literal with its line feeds: 5,000 joins would be too deep an
  // expression for SQLite.
  std::string keywords = "[custom-keywords]\n";
  for (int i = 0; i < 4999; ++i) keywords += "ella,word" + std::to_string(i) + "x\n";
  keywords += "ella,poker\n\n";
  return std::string(R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('ella', 'parent', 'ella-pass', 3600,
   '[numusers]' || char(10) || '1' || char(10) || '' || char(10),
   '|user|ella<BR>|password|ella-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>|localoverrides|Y<BR>' ||
   '|localoverridesver|1<BR>|globaloverridesver|1<BR>|keywordsver|1<BR>|killinetonlogout|Y<BR>' ||
   '|emailreportfrequency|D<BR>|itunes_pcenabled|Y<BR>|itunes_disablestore|Y<BR>');
UPDATE lists SET content = ')sql") + keywords + R"sql(' WHERE kind = 'keywords';
DELETE FROM offered_version;
INSERT INTO offered_version(version, url, md5, retries) VALUES
  ('9.9.9.9', 'https://services.kinshield.net/downloads/kinshield-9.9.9.9.pkg', '681bc9ae6787a32dd132674b044e7891', 3);
INSERT INTO downloads(path, content) VALUES
  ('/downloads/kinshield-9.9.9.9.pkg', 'the new build'),
  ('/downloads/kinshield-9.9.9.9.pkg.sig', 'its signature');
)sql";
}

TEST_F(ClientRoadTest, TheRoadsBuiltForKsdAreReached) {
  // The device's ids come from the platform's utility library, signed.
  testkit::InstallSignedLibrary(KS_NVUTIL_LIBRARY, m_at.root / "opt" / "kinshield");
  fs::create_directories(m_at.root / "etc");
  std::ofstream(m_at.root / "etc" / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  // The update service, as the client's pipe sees it.
  common::refreshd::testing::RecordingUpdateService updateService;
  // The media player runs as the member.
  fs::copy_file("/bin/sleep", m_at.programs / "iTunes", fs::copy_options::overwrite_existing);
  Background player(m_at.uid, {(m_at.programs / "iTunes").string(), "600"}, Environment(), "/dev/null");

  StartService(RoadsSeed());
  Remember("ella", "ella-pass");
  StartDesktopAndCore();
  const auto port = std::to_string(m_at.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto denied = [](const RunResult& r) { return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0; };
  ASSERT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page))) << ReadFile(m_coreOut);

  // The whole list reached the core: the last of 5,000 words blocks.
  const RunResult keyword = CurlUntil("http://plain.example:" + port + "/ok.html?q=poker", denied);
  EXPECT_TRUE(denied(keyword)) << keyword.output;
  EXPECT_EQ(keyword.output.find("ok page"), std::string::npos);

  // The login carried the device's ids.
  const std::string requests = ReadFile(m_folder / "requests.log");
  const std::size_t login = requests.find("\tlogin\t");
  ASSERT_NE(login, std::string::npos) << requests;
  const std::string loginLine = requests.substr(login, requests.find('\n', login) - login);
  // (The hardware id is the machine's DMI product id, which only root may
  // read here: a member's client sends what the platform's library gives.)
  EXPECT_NE(loginLine.find("&hardware_id="), std::string::npos) << loginLine;
  EXPECT_NE(loginLine.find("&software_id=0123456789abcdef0123456789abcdef&"), std::string::npos) << loginLine;

  // The offered build was downloaded, checked and handed to the update service.
  // (The media player's controls travel on the same pipe.)
  const std::vector<std::wstring> handed = updateService.WaitFor(2);
  EXPECT_NE(std::find(handed.begin(), handed.end(), L"UPDATE"), handed.end());
  EXPECT_NE(ReadRegistryString(L"Software\\Brackwater\\Updates", L"UpdateFile").find(L"kinshield-9.9.9.9.pkg"),
            std::wstring::npos);

  // The login's report frequency reached the member's own schedule, written
  // through the core for her, with a next report ahead.
  const std::wstring memberKey = L"Software\\Brackwater\\Members\\S-1-22-1-" + std::to_wstring(m_at.uid);
  EXPECT_EQ(ReadRegistryString(memberKey.c_str(), L"EmailReportFrequency"), L"D");
  EXPECT_GT(ReadRegistryDWORD(memberKey.c_str(), L"NextReportTime"), static_cast<DWORD>(std::time(nullptr)));

  // The core carried out the client's orders: the member's data reloaded
  // after the login, the media player's connections blocked.
  const fs::path coreLog = core::service::CoreDebugLogPath(0);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ReadAsSuite(coreLog).find("Request from client. RefreshUserData") != std::string::npos;
  }));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ReadAsSuite(coreLog).find("Request from client. BlockConnectionsByProcessId") != std::string::npos;
  })) << ReadAsSuite(coreLog);
  // And the member hears why (her client has no display: its log says so).
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ClientLogs().find("CPCAppApp::ShowITunesNotice:") != std::string::npos;
  }));

  // A forced logout tells the truth, and the member's connections are cut.
  EXPECT_EQ(AskClient(L"PX:forcelogout"), "PX:ok");
  EXPECT_EQ(AskClient(L"PX:getclientstate"), "65537");
  EXPECT_EQ(AskClient(L"PX:login"), "PX:no");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ReadAsSuite(coreLog).find("Request from client. KillConnections") != std::string::npos;
  }));
  // A later login (the start screen's, until the login window comes) brings
  // her back without a restart, and the core reloads her data.
  const std::size_t refreshes = CountOf(ReadAsSuite(coreLog), "Request from client. RefreshUserData");
  EXPECT_EQ(AskClient(L"PX:metrologin ella\u00FFella-pass\u00FFfalse"), "PX:Y000");
  EXPECT_EQ(AskClient(L"PX:getclientstate"), "65540");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return CountOf(ReadAsSuite(coreLog), "Request from client. RefreshUserData") > refreshes;
  }));
  EXPECT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page)));

  // The secure logout forgets the remembered login: a client started anew
  // finds nobody to log in.
  EXPECT_EQ(AskClient(L"PX:forcelogoutsecure"), "PX:ok");
  EXPECT_EQ(AskClient(L"PX:queryautologin"), "PX:N");
  EXPECT_EQ(StopClients(), 1u);
  // The member's next request starts the client again, once its last start
  // is the launch interval old: the core starts a user's client at most once
  // in that interval, and this test may get here sooner.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    if (AskClient(L"PX:getclientstate") == "65537") return true;
    Curl(m_at.uid, "/usr/bin/curl", "http://plain.example:" + port + "/ok.html", 5);
    return AskClient(L"PX:getclientstate") == "65537";
  })) << AskClient(L"PX:getclientstate");
  EXPECT_EQ(AskClient(L"PX:curuser"), "PX:*");

  StopAll();
}

// A member with 40 seconds in her bank is logged out when they are used up,
// with the note that says why, and the service keeps the bank at zero; the
// time a killed client used is reported by the next one.
TEST_F(ClientRoadTest, TheTimeAllowanceRunsOutAndAKilledClientGivesNoTimeBack) {
  StartService(R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('tess', 'parent', 'tess-pass', 40, '', '|user|tess<BR>|password|tess-pass<BR>|adminuser|parent<BR>|tcpingdelay|10<BR>'),
  ('kira', 'parent', 'kira-pass', 600, '', '|user|kira<BR>|password|kira-pass<BR>|adminuser|parent<BR>');
)sql");
  Remember("kira", "kira-pass");
  StartDesktopAndCore();
  const auto port = std::to_string(m_at.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  ASSERT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page))) << ReadFile(m_coreOut);

  // kira's running time is written down through the core; a kill then
  // loses none of it: the next client reports it at her login.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadRegistryDWORD(L"Software\\Brackwater\\TimeUsage", L"kira") > 0; }));
  std::vector<platform::process::ProcessEntry> processes;
  platform::process::TakeProcessSnapshot(&processes);
  for (const auto& process : processes) {
    if (platform::process::ExecutablePath(process.pid) == m_at.root / "opt" / "kinshield" / "ksd") {
      kill(static_cast<pid_t>(process.pid), SIGKILL);
    }
  }
  EXPECT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return ServiceBank("kira") < 600; })) << ServiceBank("kira");
  // The new client's own login of kira is through (a page may pass on the
  // core's answer before it is): a start-screen login comes after it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return AskClient(L"PX:curuser") == "PX:kira"; })) << AskClient(L"PX:curuser");

  // tess logs in at the start screen: her 40 seconds run out.
  EXPECT_EQ(AskClient(L"PX:forcelogoutsecure"), "PX:ok");
  EXPECT_EQ(AskClient(L"PX:metrologin tess\u00FFtess-pass\u00FFfalse"), "PX:Y000");
  EXPECT_TRUE(testkit::WaitUntil([&] { return AskClient(L"PX:getclientstate") == "65537"; }))
      << ClientLogs();
  // The note may reach the log after the state has changed.
  EXPECT_TRUE(testkit::WaitUntil([&] { return ClientLogs().find("Your time bank is used up") != std::string::npos; }))
      << ClientLogs();
  EXPECT_TRUE(testkit::WaitUntil([&] { return ServiceBank("tess") <= 0; })) << ServiceBank("tess");

  StopAll();
}

// The member's usage lines also go to the categorisation server, which
// never answers one: a page asked while the server sits on a line is still
// decided by its category (arcade.example has none, and passes), never left
// without one (which blocks it). The server answers no line before it
// stops, so the page's decision came while the line waited.
TEST_F(ClientRoadTest, APageIsDecidedWhileTheCategorisationServerSitsOnAUsageLine) {
  const std::string ones(64, '1');
  StartService(std::string(kSeed) +
                   "UPDATE members SET login_fields = login_fields || '|logging|YYYYY<BR>|logmask|" + ones +
                   "<BR>' WHERE name = 'ella';\n",
               {"--hold-log-answers"});
  Remember("ella", "ella-pass");
  StartDesktopAndCore();
  const auto port = std::to_string(m_at.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  ASSERT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page))) << ReadFile(m_coreOut);
  // Her visit's line is at the server, which holds its answer.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return ReadFile(m_folder / "standin.out").find("log line: ") != std::string::npos;
  }))
      << ReadFile(m_folder / "standin.out");
  const RunResult arcade = Curl(m_at.uid, "/usr/bin/curl", "http://arcade.example:" + port + "/ok.html", 90);
  EXPECT_TRUE(page(arcade)) << arcade.output;
  // The page's question reached the server while her line still waited for
  // its answer on a connection her client kept open.
  const std::string out = ReadFile(m_folder / "standin.out");
  const std::size_t asked = out.find("query: http://arcade.example");
  ASSERT_NE(asked, std::string::npos) << out;
  EXPECT_NE(out.find("(lines waiting: 0)", asked), out.find("(lines waiting: ", asked)) << out.substr(asked, 200);
  StopAll();
}

// A second member of the household with a client of her own, on the road
// as the installation leaves it (the shared log folder made by root for
// itself): the core puts the folder right at its start and makes the day's
// usage log, root's and the suite group's; no member is in that group, and
// the core gives it to the clients it starts. So both members' clients add
// their records to the day's log, and nothing else a member runs reads it.
// Each client's own logs stay its member's, and each member's summary
// report keeps the schedule of her own login (daily for one, weekly for
// the other), neither overwriting the other's.
TEST_F(ClientRoadTest, EveryMembersRecordsReachTheDaysUsageLog) {
  const std::uint32_t second = SecondUser(m_at);
  ASSERT_NE(second, 0u) << "no second test user";
  const char* const kSecondUser = kSecondUserName;
  for (const fs::path& folder : {m_at.root / "run" / "user" / std::to_string(second), m_at.root / "home" / kSecondUser}) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), second, second), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  }
  testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(m_at.uid) + " " + std::to_string(second));
  // As the installation leaves it: root's, for root alone, with a day's
  // file that root wrote first.
  const fs::path logs = platform::folders::CommonAppData() / "Brackwater" / "app-support";
  fs::remove_all(logs);
  fs::create_directories(logs);
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
  std::ofstream(logs / "bkw-01-00-0100.log") << "";
  ASSERT_EQ(chmod((logs / "bkw-01-00-0100.log").c_str(), 0644), 0);

  std::ofstream(m_folder / "road.sql")
      << kSeed << "UPDATE members SET login_fields = login_fields || '|emailreportfrequency|D<BR>' WHERE name = 'ella';\n";
  std::ofstream(m_folder / "dora.sql") << R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('dora', 'parent', 'dora-pass', 3600, '[numusers]' || char(10) || '1' || char(10),
   '|user|dora<BR>|password|dora-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>|emailreportfrequency|W<BR>');
)sql";
  Background service(0,
                     {KS_STANDIN_PROGRAM, "--db", (m_folder / "service.sqlite").string(), "--seed", KS_STANDIN_FIXTURE,
                      "--seed", (m_folder / "road.sql").string(), "--seed", (m_folder / "dora.sql").string(),
                      "--listen", "127.0.0.1:443", "--certs", m_folder.string(), "--host", kServiceHost, "--word",
                      "TwelveLetter", "--log", (m_folder / "requests.log").string(), "--categorisation", "0"},
                     {"KINSHIELD_ROOT=" + m_at.root.string()}, (m_folder / "standin.out").string());
  ASSERT_NE(WaitForLine(service, m_folder / "standin.out", "categorisation "), "")
      << ReadFile(m_folder / "standin.out");
  chmod((m_folder / "ca.pem").c_str(), 0644);
  SetText(kSettings, L"AppURL", kServiceHost);
  SetText(kSettings, L"ServiceCAFile", (m_folder / "ca.pem").string());
  SetText(kSettings, L"ServiceWord", "TwelveLetter");
  SetText(kSettings, L"WebDomain", "kinshield.net");
  // Each member's remembered login, sealed with her own key (root's half)
  // and stored in her own hive.
  struct Member {
    std::uint32_t uid;
    const char* name;
    const char* password;
  };
  for (const Member& member : {Member{m_at.uid, "ella", "ella-pass"}, Member{second, "dora", "dora-pass"}}) {
    RunResult sealed =
        RunAs(0, {KS_SAVEDLOGIN_PROGRAM, "--seal-for", std::to_string(member.uid), member.name, member.password},
              Environment());
    ASSERT_EQ(sealed.exitCode, 0) << sealed.output;
    while (!sealed.output.empty() && sealed.output.back() == '\n') sealed.output.pop_back();
    const RunResult remembered = RunAs(member.uid, {KS_SAVEDLOGIN_PROGRAM, "--store", sealed.output}, Environment());
    ASSERT_EQ(remembered.exitCode, 0) << remembered.output;
  }

  Background desktop(m_at.uid, {(m_at.programs / "ksdesktop").string(), "600"}, Environment(), "/dev/null");
  // Her logon is one of her own, as a second login is: the core counts the
  // records of one session as one logon (the first one's), and a member
  // with no logon of hers is asked nothing.
  Background secondDesktop(second, {"/usr/bin/setsid", (m_at.programs / "ksdesktop").string(), "600"}, Environment(),
                           "/dev/null");
  ASSERT_TRUE(platform::session::WriteLoginRecords(
      platform::session::LoginRecordsFile(),
      {{kUserName, "pts/9", static_cast<std::uint32_t>(desktop.pid())},
       {kSecondUser, "pts/8", static_cast<std::uint32_t>(secondDesktop.pid())}}));

  const std::string journal = ReadFile(m_at.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  const std::size_t updates = CountOf(journal, "policy-update ");
  const fs::path coreOut = m_at.root / "road2-core.out";
  Background core(0, {KS_CORE_PROGRAM}, Environment(), coreOut.string());
  ASSERT_TRUE(WaitForFiltering(m_at, starts + 1, policies + 1)) << ReadFile(coreOut);
  ASSERT_EQ(RunAs(0,
                  {KS_KSPIPE_PROGRAM, "BKWCore_Filter", kClientRoadOwnTrafficRule},
                  Environment())
                .output,
            "OK\n");
  EXPECT_TRUE(testkit::WaitUntil([&] { return CountOf(ReadFile(m_at.journal), "policy-update ") > updates; }))
      << "the rule for the client's own traffic never reached the engine";

  // Each member's client decides her own pages, and records them. The first
  // pages may still be the core's own answers, made before her client is up.
  const std::string url = "http://plain.example:" + std::to_string(m_at.server->port()) + "/ok.html";
  std::set<std::wstring> members;
  // Access protection runs: it refuses this test's own opens of the days'
  // files while the core runs, so they are read through one of the suite's
  // programs (a cat in its program folder), as copies. The clients' writes
  // reaching them is the point: protection leaves the logs to the members.
  const fs::path suiteCat = m_at.root / "opt" / "kinshield" / "cat";
  fs::copy_file("/usr/bin/cat", suiteCat, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(suiteCat.c_str(), 0755), 0);
  const fs::path copies = testkit::MakeTempDir("road2-logs");
  const auto readMembers = [&] {
    members.clear();
    for (const fs::path& file : client::usagelog::ListLogFiles(logs, false)) {
      const RunResult read = RunAs(0, {suiteCat.string(), file.string()}, Environment());
      if (read.exitCode != 0) continue;
      const fs::path copy = copies / file.filename();
      std::ofstream(copy, std::ios::binary | std::ios::trunc) << read.output;
      for (const auto& record : client::usagelog::ReadLogFile(copy)) members.insert(record->GetUserName());
    }
  };
  // Pages a client decides before its member's login are recorded as "*".
  const auto both = [&] { return members.count(L"ella") != 0 && members.count(L"dora") != 0; };
  testkit::WaitUntil(
      [&] {
        for (const std::uint32_t uid : {m_at.uid, second}) Curl(uid, "/usr/bin/curl", url);
        readMembers();
        return both();
      },
      testkit::kWaitLimit, std::chrono::milliseconds(200));
  EXPECT_TRUE(both()) << members.size() << " members in the day's log";
  members.erase(L"*");
  EXPECT_EQ(members, (std::set<std::wstring>{L"dora", L"ella"}));

  // Root's and the suite group's folder; the days' files root's and the
  // group's, today's among them (made by the core before either client
  // wrote), whichever member's client wrote first.
  struct stat st {};
  ASSERT_EQ(lstat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, SuiteGroupId());
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  // (The installation's old day is gone: the clients purge old days.)
  const std::vector<fs::path> days = client::usagelog::ListLogFiles(logs, false);
  const fs::path today =
      logs / client::usagelog::FormatLogFileName(client::usagelog::LocalDateOf(static_cast<std::int64_t>(time(nullptr))));
  EXPECT_NE(std::find(days.begin(), days.end(), today), days.end()) << today;
  for (const fs::path& file : days) {
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
    EXPECT_EQ(st.st_gid, SuiteGroupId()) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
  }

  EXPECT_EQ(core.Stop(), 0) << ReadFile(coreOut);
  EXPECT_EQ(StopClients(), 2u);
  EXPECT_EQ(service.Stop(), 0);
  // Each member's schedule in her own key, as her own login set it; the
  // machine-wide value of the install before is not written.
  const auto memberKey = [](std::uint32_t uid) { return L"Software\\Brackwater\\Members\\S-1-22-1-" + std::to_wstring(uid); };
  EXPECT_EQ(ReadRegistryString(memberKey(m_at.uid).c_str(), L"EmailReportFrequency"), L"D");
  EXPECT_EQ(ReadRegistryString(memberKey(second).c_str(), L"EmailReportFrequency"), L"W");
  EXPECT_NE(ReadRegistryDWORD(memberKey(m_at.uid).c_str(), L"NextReportTime"), 0u);
  EXPECT_NE(ReadRegistryDWORD(memberKey(second).c_str(), L"NextReportTime"), 0u);
  EXPECT_EQ(ReadRegistryString(kSettings, L"EmailReportFrequency"), L"");
  // Each client's own logs lie in its member's own folder, none in the
  // shared one another member's client reads.
  for (const char* log : {"ksd.log", "nrvLookwardDEBUG1.log"}) {
    EXPECT_FALSE(fs::exists(logs / log)) << log;
    for (const std::uint32_t uid : {m_at.uid, second}) {
      const fs::path own = platform::folders::UserLogFolder(uid) / log;
      ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
      EXPECT_EQ(st.st_uid, uid) << own;
    }
  }
  // With the core gone, nothing protects the logs but their rights: a
  // program a member runs herself (not the client the core started) and
  // another user can neither read nor add to a day's log, nor list them.
  for (const std::uint32_t uid : {m_at.uid, second, 65534u}) {
    for (const fs::path& file : days) {
      EXPECT_NE(RunAs(uid, {"/bin/cat", file.string()}, Environment()).exitCode, 0) << uid << " read " << file;
      EXPECT_NE(RunAs(uid, {"/bin/sh", "-c", "printf x >> \"$0\"", file.string()}, Environment()).exitCode, 0)
          << uid << " wrote " << file;
    }
    EXPECT_NE(RunAs(uid, {"/bin/ls", logs.string()}, Environment()).exitCode, 0) << uid << " listed the logs";
  }
  testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(m_at.uid));
  for (const fs::path& file : client::usagelog::ListLogFiles(logs, false)) fs::remove(file);
  fs::remove(suiteCat);
}

// The configuration tool outside provider mode: run by the member, it asks
// her client (the ksd the core started) on her listener pipe. The client
// opens the administration window with the parent logged in only for the
// code the core's secret makes now, and takes nothing from another program
// of hers on that pipe, nor from one she binds over the tool's path in a
// namespace of her own. Her own program's guesses at the parent's password,
// made all the while, hold back the code her client checks not at all. The
// window shows on her display with its page painted by the view process the
// core started for her (a screenshot): a process of the suite's view account
// with WebKit's processes below it, none of which she can read, reached by
// no name she could find and connect to first.
TEST_F(ClientRoadTest, TheConfigurationToolReachesTheClientOnItsListenerPipe) {
  const common::accesscode::AccessCodeSecret secret = {L"c1", L"c2", L"c3", L"c4", L"c5", L"c6"};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    SetText(kSettings, (L"AdminCodePiece" + std::to_wstring(i + 1)).c_str(), platform::text::WideToUtf8(secret[i]));
  }
  const fs::path tool = m_at.root / "opt" / "kinshield" / "lwsetup";
  fs::copy_file(KS_LWSETUP_PROGRAM, tool, fs::copy_options::overwrite_existing);
  chmod(tool.c_str(), 0755);
  const fs::path kspipe = m_at.programs / "kspipe";
  fs::copy_file(KS_KSPIPE_PROGRAM, kspipe, fs::copy_options::overwrite_existing);
  chmod(kspipe.c_str(), 0755);
  // Her desktop shows on a display of her own, which the core's launcher
  // hands on to her client and the client's view.
  const MemberDisplay display(m_at.uid, m_folder);
  ASSERT_EQ(display.error(), "");
  StartService(kSeed);
  Remember("ella", "ella-pass");
  StartDesktopAndCore(display.Environment());
  const auto port = std::to_string(m_at.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  ASSERT_TRUE(page(CurlUntil("http://plain.example:" + port + "/ok.html", page))) << ReadFile(m_coreOut);
  // Her desktop has the console (a local display).
  ASSERT_TRUE(platform::session::WriteLoginRecords(
      platform::session::LoginRecordsFile(),
      {{kUserName, display.name(), static_cast<std::uint32_t>(m_desktop->pid())}}));
  // The client's main window, by its title; it is not shown before the code.
  const std::string mainWindow = "^Brackwater Kinshield$";
  EXPECT_EQ(display.ShownWindow(mainWindow), "");
  const auto pagesLoaded = [&] { return CountOf(ClientDebugLogs(), "Page loaded"); };
  const std::size_t loadedBefore = pagesLoaded();

  // Her own program guesses at the parent's password without a pause, as
  // long as the test runs: each failure holds her own programs back.
  Background guesses(m_at.uid,
                     {"/bin/sh", "-c",
                      "while :; do \"$0\" BKWCore_Filter '<admin command=\"VerifyAdministrator\" user=\"parent\" "
                      "secret=\"guess\"/>' >/dev/null; done",
                      kspipe.string()},
                     Environment(), "/dev/null");
  const auto seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The code of the core's thousand-second period: made again should a
  // period end on its way (the core then holds the next check back a
  // second, which the retry waits out).
  std::string code;
  for (int tries = 0; tries < 3; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t before = seconds();
    code = platform::text::WideToUtf8(common::accesscode::MakeAccessCode(secret, before));
    EXPECT_EQ(RunAs(m_at.uid, {tool.string(), "-autologin", code}, Environment()).exitCode, 0);
    if (seconds() / 1000 == before / 1000) break;
  }
  // The right code opens the main window; its view (a process of hers that
  // the core started) reports the page loaded, and the page paints: the
  // window's picture holds more than the one colour of an empty window.
  std::string shown;
  EXPECT_TRUE(testkit::WaitUntil([&] { return !(shown = display.ShownWindow(mainWindow)).empty(); })) << ClientLogs();
  EXPECT_TRUE(testkit::WaitUntil([&] { return pagesLoaded() > loadedBefore; })) << ClientDebugLogs();
  const fs::path shot = fs::path(KS_SHOTS_DIR) / "lwsetup-autologin-admin-window.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(
      testkit::WaitUntil([&] {
        return !shown.empty() && display.SaveShot(shown, shot) && MemberDisplay::Colours(shot) > 1;
      }))
      << "the window stayed blank: " << shot;
  guesses.Stop();
  ExpectViewsOutOfHerReach();
  EXPECT_EQ(RunAs(m_at.uid, {tool.string(), "-autologin", "00000000"}, Environment()).exitCode, 0);
  // Another program of hers asks the same on the pipe: no answer.
  const std::string pipe = "BKWCore_Listener-S-1-22-1-" + std::to_string(m_at.uid);
  const RunResult other = RunAs(m_at.uid, {kspipe.string(), pipe, "9!PX:adminwnd~~!"}, Environment());
  EXPECT_EQ(other.output.find("PX:ok"), std::string::npos) << other.output;
  // Nor when she binds it over the tool's path in a user and mount
  // namespace of her own, where its link reads as the installed tool's.
  const RunResult bound =
      RunAs(m_at.uid,
            {"/usr/bin/unshare", "--map-root-user", "--mount", "/bin/sh", "-c",
             "mount --bind \"$0\" \"$1\" && exec \"$1\" \"$2\" '8!PX:adminwnd~~!'", kspipe.string(), tool.string(),
             pipe},
            Environment());
  EXPECT_EQ(bound.output.find("PX:ok"), std::string::npos) << bound.output;

  StopAll();
  const std::string logs = ClientLogs();
  const std::size_t wrong = logs.find("Request 1!PX:adminwndlogin00000000");
  ASSERT_NE(wrong, std::string::npos) << logs;
  EXPECT_EQ(AnswerLoggedTo(logs, wrong).rfind("PX:fail!", 0), 0u) << logs.substr(wrong, 400);
  const std::size_t right = logs.rfind("Request 1!PX:adminwndlogin" + code);
  ASSERT_NE(right, std::string::npos) << logs;
  EXPECT_EQ(AnswerLoggedTo(logs, right).rfind("PX:ok!", 0), 0u) << logs.substr(right, 400);
  EXPECT_EQ(logs.find("Request 9!PX:adminwnd"), std::string::npos) << "another program of hers was answered";
  EXPECT_EQ(logs.find("Request 8!PX:adminwnd"), std::string::npos) << "a program bound over the tool's was answered";
  std::error_code ignored;
  fs::remove(common::accesscode::AccessCodeSecretFile(), ignored);
}

}  // namespace
}  // namespace e2e
