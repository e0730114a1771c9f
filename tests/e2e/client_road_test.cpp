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
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/usagelog/usage_log_files.h"
#include "platform/crypto/machine_key.h"
#include "platform/folders/known_folders.h"
#include "platform/process/process_list.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/hole_table.h"

namespace e2e {
namespace {

constexpr const wchar_t* kSettings = L"Software\\Brackwater\\Settings";
constexpr const char* kServiceHost = "services.kinshield.net";
constexpr const char* kVideoHost = "www.youtube.com";
constexpr const char* kVideoFeedHost = "gdata.youtube.com";
constexpr auto kDecisionLimit = std::chrono::seconds(90);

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
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ReadFile(output);
    if (const std::size_t at = text.find(prefix); at != std::string::npos) {
      return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
    }
    if (!program.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Repeats the request until `done` accepts its answer: the client is started
// by the core's first question and answers once its login is through, so
// the first answers may still be the core's own for a client not yet there.
template <class Done>
RunResult CurlUntil(const Installation& at, const std::string& url, Done done, int seconds = 15) {
  const auto until = std::chrono::steady_clock::now() + kDecisionLimit;
  RunResult last;
  while (std::chrono::steady_clock::now() < until) {
    last = Curl(at.uid, "/usr/bin/curl", url, seconds);
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// Ends the clients the core started for the test user (SIGTERM, as at a
// logout); how many there were.
std::size_t StopClients() {
  std::vector<platform::process::ProcessEntry> processes;
  platform::process::TakeProcessSnapshot(&processes);
  std::size_t stopped = 0;
  const fs::path program = Installation::Get().root / "opt" / "kinshield" / "ksd";
  for (const auto& process : processes) {
    if (platform::process::ExecutablePath(process.pid) != program) continue;
    kill(static_cast<pid_t>(process.pid), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (platform::process::IsProcessAlive(process.pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++stopped;
  }
  return stopped;
}

class ClientRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!at_.skip.empty()) GTEST_SKIP() << at_.skip;
    static const std::string hostsError = AddLineInPrivate(
        "/etc/hosts", at_.root / "hosts-road",
        std::string("127.0.0.1 ") + kServiceHost + " plain.example news.example school.example games.example " +
            kVideoHost + " " + kVideoFeedHost);
    ASSERT_EQ(hostsError, "");
    // The machine key is readable by the suite's group; here that is the
    // test user's own group, so the user's client can read its remembered
    // login.
    ASSERT_EQ(MakeSuiteGroup(at_), "");
    const fs::path key = platform::crypto::MachineKeyFile();
    if (fs::exists(key)) {
      ASSERT_EQ(chown(key.c_str(), 0, at_.uid), 0);
      ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    } else {
      ASSERT_TRUE(platform::crypto::MachineProtect("x", "key made by root").has_value());
    }

    // The core lays the data folder out and makes the member's own folder,
    // where her client stores her lists; another test's lists go first.
    std::error_code ignored;
    fs::remove_all(platform::folders::MemberFolder(at_.uid), ignored);
    // Access protection runs, as on an installed machine: the platform's
    // access-control libraries are in place (earlier ones set aside).
    const fs::path platformFolder = at_.root / "opt" / "norvane";
    m_setAside = testkit::MakeTempDir("clientroad-aside");
    for (const char* library : {"libnrvkvga.so", "libnrvapfa.so"}) {
      for (const std::string& name : {std::string(library), std::string(library) + ".sig"}) {
        if (fs::exists(platformFolder / name)) fs::rename(platformFolder / name, m_setAside / name);
      }
    }
    testkit::InstallSignedLibrary(KS_NRVKVGA_LIBRARY, platformFolder);
    testkit::InstallSignedLibrary(KS_NRVAPFA_LIBRARY, platformFolder);

    // The user's home under the root holds its registry hive and logs.
    const fs::path home = at_.root / "home" / kUserName;
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), at_.uid, at_.uid), 0);
    // The client's main log writes every level.
    WriteRegistryDWORD(L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", 15);

    // The client program where the core looks for it, and the core client
    // library where the platform's libraries are.
    const fs::path folder = at_.root / "opt" / "kinshield";
    testkit::InstallSignedLibrary(KS_KSD_PROGRAM, folder);
    chmod((folder / "ksd").c_str(), 0755);
    testkit::InstallSignedLibrary(KS_NRVBKWCORE_LIBRARY, at_.root / "opt" / "norvane");

    // The user's desktop shell, whose environment the core's launcher gives
    // the client: a program of the test's own, named in the setting.
    fs::copy_file("/bin/sleep", at_.programs / "ksdesktop", fs::copy_options::overwrite_existing);
    const wchar_t shells[] = L"ksdesktop\0";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"DesktopShells", REG_MULTI_SZ,
                              shells, sizeof shells),
              ERROR_SUCCESS);

    m_folder = testkit::MakeTempDir("clientroad");
    chmod(m_folder.c_str(), 0755);
    std::ofstream(m_folder / "road.sql") << kSeed;
  }

  // The other tests of the program have no client program to start, no
  // access protection unless they install it, and find the platform's
  // libraries as they were.
  void TearDown() override {
    if (!at_.skip.empty()) return;
    std::error_code ignored;
    for (const char* library : {"libnrvkvga.so", "libnrvapfa.so"}) {
      for (const std::string& name : {std::string(library), std::string(library) + ".sig"}) {
        fs::remove(at_.root / "opt" / "norvane" / name, ignored);
      }
    }
    if (!m_setAside.empty()) {
      for (const auto& entry : fs::directory_iterator(m_setAside, ignored)) {
        fs::rename(entry.path(), at_.root / "opt" / "norvane" / entry.path().filename(), ignored);
      }
    }
    fs::remove(at_.root / "opt" / "kinshield" / "ksd", ignored);
    fs::remove(at_.root / "opt" / "kinshield" / "ksd.sig", ignored);
    HKEY settings = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                      &settings) == ERROR_SUCCESS) {
      RegDeleteValueW(settings, L"DesktopShells");
      RegDeleteValueW(settings, L"WebDomain");
      RegDeleteValueW(settings, L"LastAdminUser");
      RegCloseKey(settings);
    }
  }

  Installation& at_ = Installation::Get();
  fs::path m_folder;
  fs::path m_setAside;
};

TEST_F(ClientRoadTest, TheUsersOwnClientDecidesByOverridesAndCategories) {
  Background service(0,
                     {KS_STANDIN_PROGRAM, "--db", (m_folder / "service.sqlite").string(), "--seed", KS_STANDIN_FIXTURE,
                      "--seed", (m_folder / "road.sql").string(), "--listen", "127.0.0.1:443", "--certs",
                      m_folder.string(), "--host", kServiceHost, "--host", kVideoFeedHost, "--word", "TwelveLetter", "--log",
                      (m_folder / "requests.log").string(), "--categorisation", "0"},
                     {"KINSHIELD_ROOT=" + at_.root.string()}, (m_folder / "standin.out").string());
  ASSERT_NE(WaitForLine(service, m_folder / "standin.out", "categorisation "), "")
      << ReadFile(m_folder / "standin.out");
  chmod((m_folder / "ca.pem").c_str(), 0644);
  SetText(kSettings, L"AppURL", kServiceHost);
  SetText(kSettings, L"ServiceCAFile", (m_folder / "ca.pem").string());
  SetText(kSettings, L"ServiceWord", "TwelveLetter");
  // The core lets the web service's domain through before the login.
  SetText(kSettings, L"WebDomain", "kinshield.net");

  HKEY settings = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                          &settings),
            ERROR_SUCCESS);
  RegDeleteValueW(settings, L"LastAdminUser");
  RegCloseKey(settings);
  const RunResult remembered = RunAs(at_.uid, {KS_SAVEDLOGIN_PROGRAM, "ella", "ella-pass"}, Environment());
  ASSERT_EQ(remembered.exitCode, 0) << remembered.output;

  // The user's desktop: the process whose environment the core's launcher
  // gives the client.
  Background desktop(at_.uid, {(at_.programs / "ksdesktop").string(), "600"}, Environment(), "/dev/null");
  ASSERT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(),
                                                   {{kUserName, "pts/9", static_cast<std::uint32_t>(desktop.pid())}}));

  const std::string journal = ReadFile(at_.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  const std::size_t updates = CountOf(journal, "policy-update ");
  const fs::path coreOut = at_.root / "road-core.out";
  Background core(0, {KS_CORE_PROGRAM}, Environment(), coreOut.string());
  ASSERT_TRUE(WaitForFiltering(at_, starts + 1, policies + 1)) << ReadFile(coreOut);
  // The client's own connections pass unfiltered: it carries the maker's
  // signature, which the core's rule leaves alone; here the maker is the
  // build's test signer, named to the core as the product's own.
  const RunResult ignored = RunAs(0,
                                  {KS_KSPIPE_PROGRAM, "BKWCore_Filter",
                                   "<content-filter command=\"IgnoreAppWithCertificateName\" usersid=\"\" "
                                   "argument1=\"Kinshield Test Code Signing\"/>"},
                                  Environment());
  ASSERT_EQ(ignored.output, "OK\n");
  const auto updated = std::chrono::steady_clock::now() + kStartLimit;
  while (CountOf(ReadFile(at_.journal), "policy-update ") <= updates && std::chrono::steady_clock::now() < updated) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(CountOf(ReadFile(at_.journal), "policy-update "), updates) << ReadFile(at_.journal);

  const auto port = std::to_string(at_.server->port());
  auto page = [](const RunResult& r) { return r.output.find("<html>ok page</html>") != std::string::npos; };
  auto denied = [](const RunResult& r) { return r.output.rfind("HTTP/1.1 302 Found\r\n", 0) == 0; };

  const RunResult allowed = CurlUntil(at_, "http://plain.example:" + port + "/ok.html", page);
  EXPECT_TRUE(page(allowed)) << allowed.output << "\n--- core\n" << ReadFile(coreOut);

  const RunResult blocked = CurlUntil(at_, "http://news.example:" + port + "/ok.html", denied, 2);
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
      RunHoleRow(at_.uid, origins, row, "ksd-row" + std::to_string(++index), "news.example");
    }
  }

  const RunResult overridden = CurlUntil(at_, "http://school.example:" + port + "/ok.html", page);
  EXPECT_TRUE(page(overridden)) << overridden.output;

  // Video pages, on the site's usual port: the feed passes the clean video
  // and marks the other restricted.
  testkit::HttpServer videoSite({{"/watch?v=cleanVid01", "<html>clean video</html>\n"},
                                 {"/watch?v=racyVid_02", "<html>late show</html>\n"}});
  std::string videoError;
  ASSERT_TRUE(videoSite.Start(80, &videoError)) << videoError;
  auto video = [](const RunResult& r) { return r.output.find("<html>clean video</html>") != std::string::npos; };
  const RunResult cleanVideo = CurlUntil(at_, std::string("http://") + kVideoHost + "/watch?v=cleanVid01", video);
  EXPECT_TRUE(video(cleanVideo)) << cleanVideo.output;
  const RunResult racyVideo = CurlUntil(at_, std::string("http://") + kVideoHost + "/watch?v=racyVid_02", denied, 2);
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
  const fs::path hers = platform::folders::MemberFolder(at_.uid);
  struct stat st {};
  ASSERT_EQ(lstat((hers / "user.prefs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, at_.uid);
  EXPECT_EQ(st.st_mode & 077, 0u);

  EXPECT_EQ(core.Stop(), 0) << ReadFile(coreOut);
  // Read once the core is gone: while it runs, protection refuses this
  // test's own opens in the data folder.
  EXPECT_NE(ReadFile(platform::folders::DataFolder() / "app-support" / "nrvbkwcoreDEBUG.log").find("Inside flag condition"),
            std::string::npos)
      << "access protection did not run";
  EXPECT_EQ(StopClients(), 1u);
  EXPECT_EQ(service.Stop(), 0);
  if (HasFailure()) {
    for (const auto& entry : fs::recursive_directory_iterator(at_.root, fs::directory_options::skip_permission_denied)) {
      if (entry.path().filename() != "ksd.log") continue;
      std::cerr << "--- " << entry.path() << "\n"
                << platform::text::WideToUtf8(platform::text::Utf16LeToWide(ReadFile(entry.path()))) << "\n";
    }
  }
}

// A second member of the household with a client of her own, on the road
// as the installation leaves it (the shared log folder made by root for
// itself): the core puts the folder right at its start, so both members'
// clients add their records to the day's usage log, which only the suite's
// group reads.
TEST_F(ClientRoadTest, EveryMembersRecordsReachTheDaysUsageLog) {
  static const std::uint32_t second = platform::netfilter::testing::UnusedOrdinaryUid();
  constexpr const char* kSecondUser = "kstestuser2";
  // Her account: the suite's group (the first user's) is her own group.
  static const std::string accountError =
      AddLineInPrivate("/etc/passwd", at_.root / "passwd-road2",
                       std::string(kSecondUser) + ":x:" + std::to_string(second) + ":" + std::to_string(at_.uid) +
                           ":Kinshield second member:/nonexistent:/bin/false");
  ASSERT_EQ(accountError, "");
  for (const fs::path& folder : {at_.root / "run" / "user" / std::to_string(second), at_.root / "home" / kSecondUser}) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), second, at_.uid), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  }
  testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(at_.uid) + " " + std::to_string(second));
  // As the installation leaves it: root's, for root alone, with a day's
  // file that root wrote first.
  const fs::path logs = platform::folders::CommonAppData() / "Brackwater" / "app-support";
  fs::remove_all(logs);
  fs::create_directories(logs);
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
  std::ofstream(logs / "bkw-01-00-0100.log") << "";
  ASSERT_EQ(chmod((logs / "bkw-01-00-0100.log").c_str(), 0644), 0);

  std::ofstream(m_folder / "dora.sql") << R"sql(
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('dora', 'parent', 'dora-pass', 3600, '[numusers]' || char(10) || '1' || char(10),
   '|user|dora<BR>|password|dora-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>');
)sql";
  Background service(0,
                     {KS_STANDIN_PROGRAM, "--db", (m_folder / "service.sqlite").string(), "--seed", KS_STANDIN_FIXTURE,
                      "--seed", (m_folder / "road.sql").string(), "--seed", (m_folder / "dora.sql").string(),
                      "--listen", "127.0.0.1:443", "--certs", m_folder.string(), "--host", kServiceHost, "--word",
                      "TwelveLetter", "--log", (m_folder / "requests.log").string(), "--categorisation", "0"},
                     {"KINSHIELD_ROOT=" + at_.root.string()}, (m_folder / "standin.out").string());
  ASSERT_NE(WaitForLine(service, m_folder / "standin.out", "categorisation "), "")
      << ReadFile(m_folder / "standin.out");
  chmod((m_folder / "ca.pem").c_str(), 0644);
  SetText(kSettings, L"AppURL", kServiceHost);
  SetText(kSettings, L"ServiceCAFile", (m_folder / "ca.pem").string());
  SetText(kSettings, L"ServiceWord", "TwelveLetter");
  SetText(kSettings, L"WebDomain", "kinshield.net");
  ASSERT_EQ(RunAs(at_.uid, {KS_SAVEDLOGIN_PROGRAM, "ella", "ella-pass"}, Environment()).exitCode, 0);
  // In her own group, the suite's, which may read the machine key.
  const RunResult remembered =
      RunAs(0,
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(second), "--regid=" + std::to_string(at_.uid),
             "--clear-groups", KS_SAVEDLOGIN_PROGRAM, "dora", "dora-pass"},
            Environment());
  ASSERT_EQ(remembered.exitCode, 0) << remembered.output;

  Background desktop(at_.uid, {(at_.programs / "ksdesktop").string(), "600"}, Environment(), "/dev/null");
  Background secondDesktop(second, {(at_.programs / "ksdesktop").string(), "600"}, Environment(), "/dev/null");
  ASSERT_TRUE(platform::session::WriteLoginRecords(
      platform::session::LoginRecordsFile(),
      {{kUserName, "pts/9", static_cast<std::uint32_t>(desktop.pid())},
       {kSecondUser, "pts/8", static_cast<std::uint32_t>(secondDesktop.pid())}}));

  const std::string journal = ReadFile(at_.journal);
  const std::size_t starts = CountOf(journal, "source-start status=0");
  const std::size_t policies = CountOf(journal, "policy-apply ");
  const std::size_t updates = CountOf(journal, "policy-update ");
  const fs::path coreOut = at_.root / "road2-core.out";
  Background core(0, {KS_CORE_PROGRAM}, Environment(), coreOut.string());
  ASSERT_TRUE(WaitForFiltering(at_, starts + 1, policies + 1)) << ReadFile(coreOut);
  ASSERT_EQ(RunAs(0,
                  {KS_KSPIPE_PROGRAM, "BKWCore_Filter",
                   "<content-filter command=\"IgnoreAppWithCertificateName\" usersid=\"\" "
                   "argument1=\"Kinshield Test Code Signing\"/>"},
                  Environment())
                .output,
            "OK\n");
  const auto updated = std::chrono::steady_clock::now() + kStartLimit;
  while (CountOf(ReadFile(at_.journal), "policy-update ") <= updates && std::chrono::steady_clock::now() < updated) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Each member's client decides her own pages, and records them. The first
  // pages may still be the core's own answers, made before her client is up.
  const std::string url = "http://plain.example:" + std::to_string(at_.server->port()) + "/ok.html";
  std::set<std::wstring> members;
  // Access protection runs: it refuses this test's own opens of the days'
  // files while the core runs, so they are read through one of the suite's
  // programs (a cat in its program folder), as copies. The clients' writes
  // reaching them is the point: protection leaves the logs to the members.
  const fs::path suiteCat = at_.root / "opt" / "kinshield" / "cat";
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
  const auto until = std::chrono::steady_clock::now() + kDecisionLimit;
  // Pages a client decides before its member's login are recorded as "*".
  const auto both = [&] { return members.count(L"ella") != 0 && members.count(L"dora") != 0; };
  while (!both() && std::chrono::steady_clock::now() < until) {
    for (const std::uint32_t uid : {at_.uid, second}) Curl(uid, "/usr/bin/curl", url);
    readMembers();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(both()) << members.size() << " members in the day's log";
  members.erase(L"*");
  EXPECT_EQ(members, (std::set<std::wstring>{L"dora", L"ella"}));

  // Root's and the suite group's folder; the days' files the group's alone.
  struct stat st {};
  ASSERT_EQ(lstat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, at_.uid);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  for (const fs::path& file : client::usagelog::ListLogFiles(logs, false)) {
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
    EXPECT_EQ(st.st_gid, at_.uid) << file;
    EXPECT_NE(RunAs(65534, {"/bin/cat", file.string()}, Environment()).exitCode, 0) << file;  // nobody
  }

  EXPECT_EQ(core.Stop(), 0) << ReadFile(coreOut);
  EXPECT_EQ(StopClients(), 2u);
  EXPECT_EQ(service.Stop(), 0);
  testkit::SetTestHook(platform::nrvfire::kFilteredUidsValue, std::to_string(at_.uid));
  for (const fs::path& file : client::usagelog::ListLogFiles(logs, false)) fs::remove(file);
  fs::remove(suiteCat);
}

}  // namespace
}  // namespace e2e
