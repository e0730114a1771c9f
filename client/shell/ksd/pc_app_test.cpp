#include "client/shell/ksd/pc_app.h"
#include "client/shell/ksd/app_settings.h"
#include "client/server/registry_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "client/requests/extended_app_hooks.h"
#include "client/requests/extended_commands.h"
#include "client/requests/session_extended.h"
#include "client/requests/testing/recording_core.h"
#include "client/server/testing/server_test_support.h"
#include "client/settings/credential_store.h"
#include "client/settings/disablement.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_time.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "platform/ui/message_loop.h"
#include "platform/resources/resource_module.h"
#include "platform/sync/event.h"
#include "common/log/lw_logger.h"
#include "common/sync/user_named_mutex.h"
#include "tests/standin/categorisation_standin.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace client::shell {
namespace {

TEST(AppSwitchesTest, OnlyTheSwitchTheCommandLineBeginsWithCounts) {
  const struct {
    const wchar_t* commandLine;
    bool installOnly, silentInstallOnly, noComms;
  } cases[] = {
      {L"", false, false, false},
      {L"-instonly", true, false, false},
      {L"-SILENTINSTONLY", false, true, false},
      {L"-nocomms -instonly", false, false, true},
      {L" -nocomms", false, false, false},
      {L"-instonlyx", true, false, false},
      {L"-inst", false, false, false},
  };
  for (const auto& c : cases) {
    const AppSwitches s = ParseAppSwitches(c.commandLine);
    EXPECT_EQ(s.installOnly, c.installOnly) << testing::PrintToString(std::wstring(c.commandLine));
    EXPECT_EQ(s.silentInstallOnly, c.silentInstallOnly);
    EXPECT_EQ(s.noComms, c.noComms);
  }
}

void SetProviderMode(bool on) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (on) {
    const BYTE guid[16] = {1};
    ASSERT_EQ(RegSetValueExW(key, L"1", 0, REG_BINARY, guid, sizeof guid), ERROR_SUCCESS);
  } else {
    RegDeleteValueW(key, L"1");
  }
  RegCloseKey(key);
}

TEST(AppStartTest, StartEndsWhereItMustWithoutCoreOrAsRootInProviderMode) {
  if (platform::folders::CurrentUid() != 0) GTEST_SKIP() << "the provider-mode refusal is root's";
  {
    SetProviderMode(true);
    EXPECT_TRUE(CPCAppApp::IsLSPMode());
    CPCAppApp app;
    EXPECT_FALSE(app.InitInstance(L""));
    EXPECT_EQ(app.GetParentalCtrlClient() != nullptr, true);  // made, never started
    EXPECT_FALSE(app.GetParentalCtrlClient()->Started());
    app.ExitInstance();
  }
  {
    SetProviderMode(false);
    EXPECT_FALSE(CPCAppApp::IsLSPMode());
    // No core client library is installed here: the binding cannot start.
    CPCAppApp app;
    EXPECT_FALSE(app.InitInstance(L"-nocomms"));
    EXPECT_EQ(app.GetParentalCtrlClient(), nullptr);
    EXPECT_EQ(app.GetClientState(), ClientState_LoggedOut);
    app.ExitInstance();
  }
}

TEST(AppStartTest, TheCoreReadsTheApplicationsStateThroughTheExtendedCommand) {
  SetProviderMode(true);
  CPCAppApp app;
  client::requests::ExtendedAppHooks hooks;
  hooks.clientState = [&] { return static_cast<int>(app.GetClientState()); };
  client::requests::SetExtendedAppHooks(hooks);
  app.SetClientState(ClientState_LoggedIn);  // provider mode: only stored
  client::requests::ExtendedServices& session = client::requests::SessionExtendedServices();
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:getclientstate", session), L"65540");
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:queryautologin", session), L"PX:N");
  EXPECT_EQ(client::requests::ProcessExtended(L"PX:nosuchthing", session), L"PX:req-unknown");
  client::requests::SetExtendedAppHooks({});
  SetProviderMode(false);
}

// The install folder as an installed machine has it: the language library
// and the toast bridge (signed), and the resource bundle of the tree.
void InstallClientFolder() {
  testkit::TrustTestSigner(KS_TEST_PKI_DIR);
  const std::filesystem::path install = testkit::TestRoot() / "opt" / "kinshield";
  testkit::InstallSignedLibrary(KS_TONGUEPICK_LIBRARY, install);
  testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, install);
  const std::wstring dir = install.wstring();
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Dir", REG_SZ, dir.c_str(),
                            static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
}

// Every level of the client's main log is written.
void WriteLogLevel() {
  const DWORD all = 15;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", REG_DWORD, &all,
                            sizeof all),
            ERROR_SUCCESS);
}

// ksd as it runs without windows, bound to a recording core, against the
// stand-ins of the web service and the categorisation server, with the
// member "kim" remembered for this user.
class KsdAppTest : public client::server::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    SetProviderMode(false);
    InstallClientFolder();
    m_agency.AddMember(L"kim", L"kim-pass");
    ASSERT_TRUE(m_agency.Start());
    // kim cuts the network at logout and gets her report daily.
    Sql("INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES ('kim', 'parent', "
        "'kim-pass', 1000, '', '|user|kim<BR>|password|kim-pass<BR>|adminuser|parent<BR>|killinetonlogout|Y<BR>"
        "|emailreportfrequency|D<BR>|tcpingdelay|300<BR>')");
    m_service->Stop();
    tests::standin::StandInOptions options;
    options.certFile = m_certs.certFile;
    options.keyFile = m_certs.keyFile;
    options.serviceWord = client::server::testing::kServiceWord;
    options.agencyServer = "127.0.0.1";
    options.agencyPort = m_agency.Port();
    m_service = std::make_unique<tests::standin::StandInService>(m_store, options);
    std::string error;
    ASSERT_TRUE(m_service->Start(&error)) << error;
    PointAt(m_service->port());
    ASSERT_TRUE(client::settings::SaveUserProfile(L"kim", L"kim-pass", nullptr));
  }
  void TearDown() override {
    m_agency.Stop();
    StandInFixture::TearDown();
  }

  // Runs the user-interface thread's messages and timers until `done`.
  static bool PumpUntil(const std::function<bool()>& done) {
    return testkit::WaitUntil(
        [&] {
          if (done()) return true;
          platform::ProcessPendingMessages();
          return done();
        },
        testkit::kWaitLimit, std::chrono::milliseconds(5));
  }
  std::string Ask(const std::wstring& body) {
    return platform::text::WideToUtf8(
        client::requests::ProcessExtended(body, client::requests::SessionExtendedServices()));
  }
  std::int64_t Bank(const std::string& member) {
    return std::stoll(m_store.Column("SELECT seconds_left FROM members WHERE name = '" + member + "'").at(0));
  }

  tests::standin::CategorisationStandIn m_agency;
  client::requests::testing::RecordingCtrl m_core;
  std::vector<std::string> m_asked;
};

// The remembered member is logged in at start, the core is told and reloads
// her data; at the stop her session ends first (its time accounted and
// reported, her connections cut, the core told) and nothing of the session
// outlives the application object.
TEST_F(KsdAppTest, StartLogsInAndTheStopEndsTheSessionFirst) {
  {
    CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
    ASSERT_TRUE(app.InitInstance(L""));
    EXPECT_TRUE(client::settings::Session_IsLoggedIn());
    EXPECT_EQ(app.GetClientState(), ClientState_LoggedIn);
    EXPECT_TRUE(PumpUntil([&] { return m_core.Count("RefreshUserData") >= 1; }));
    EXPECT_EQ(m_core.Count("UpdateClientState 65540"), 1u);
    // The login's report frequency reached the member's own report
    // schedule, written through the core.
    EXPECT_EQ(client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::MemberKey(),
                                           L"EmailReportFrequency", L""),
              L"D");
    EXPECT_NE(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, client::server::MemberKey(), L"NextReportTime", 0), 0u);
    m_core.Clear();
    app.ExitInstance();
    EXPECT_FALSE(client::settings::Session_Exists());
    const std::vector<std::string> calls = m_core.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "KillConnections");
    EXPECT_EQ(calls[1], "UpdateClientState 65537");
  }
  // The session's time went to the service when it ended.
  bool reported = false;
  for (const auto& request : m_store.Requests()) reported |= request.command == "timebank";
  EXPECT_TRUE(reported);
}

// "PX:forcelogout" logs out for real: the state the filters read and the core
// is told says so, and "PX:login" is refused; a start-screen login logs in
// again (remembered when asked) and the core reloads the member's data;
// "PX:forcelogoutsecure" forgets the remembered login.
TEST_F(KsdAppTest, ForcedLogoutsAreTruthfulAndAStartScreenLoginComesBack) {
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  ASSERT_TRUE(app.InitInstance(L""));
  ASSERT_TRUE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(Ask(L"PX:forcelogout"), "PX:ok");
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(Ask(L"PX:getclientstate"), "65537");
  EXPECT_GE(m_core.Count("UpdateClientState 65537"), 1u);
  EXPECT_EQ(Ask(L"PX:login"), "PX:no");

  ASSERT_TRUE(client::settings::ClearSavedUserProfile());
  m_core.Clear();
  EXPECT_EQ(Ask(L"PX:metrologin kim\u00FFkim-pass\u00FFtrue"), "PX:Y000");
  EXPECT_EQ(Ask(L"PX:getclientstate"), "65540");
  EXPECT_TRUE(PumpUntil([&] { return m_core.Count("RefreshUserData") >= 1; }));
  std::wstring user;
  std::wstring password;
  ASSERT_TRUE(client::settings::LoadUserProfile(user, password, nullptr));
  EXPECT_EQ(user, L"kim");

  EXPECT_EQ(Ask(L"PX:forcelogoutsecure"), "PX:ok");
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(Ask(L"PX:queryautologin"), "PX:N");
  user.clear();
  EXPECT_FALSE(client::settings::LoadUserProfile(user, password, nullptr) && !user.empty());
  app.ExitInstance();
}

// Time used but not reported is written down through the core as the
// session runs, so a client that is killed gives none back: the next login
// of the member reports it first.
TEST_F(KsdAppTest, TimeUsedInAKilledClientIsReportedAtTheNextLogin) {
  const std::int64_t bank = Bank("kim");
  // What a killed client left written down.
  ASSERT_TRUE(client::server::direct::SetDword(HKEY_LOCAL_MACHINE, client::settings::kTimeUsageKey, L"kim", 25));
  const auto started = std::chrono::steady_clock::now();
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  ASSERT_TRUE(app.InitInstance(L""));
  ASSERT_TRUE(client::settings::Session_IsLoggedIn());
  EXPECT_LE(Bank("kim"), bank - 25);
  // What is written down now is the running session's own time alone: no
  // more than the client has run (a slow start on a loaded machine may run
  // past the 25 s left over, so the bound is the time taken, not 25 s).
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, client::settings::kTimeUsageKey, L"kim", 0),
            static_cast<DWORD>(ran.count()) + 1u);
  // At the stop it is reported, and nothing is owed any more.
  app.ExitInstance();
  EXPECT_EQ(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, client::settings::kTimeUsageKey, L"kim", 0), 0u);
}

// The main window's commands that switch filtering back on and off reach
// the core's access protection (the disable needs the parent, who is not
// asked without windows: nothing changes).
TEST_F(KsdAppTest, SwitchingFilteringBackOnRestartsAccessProtection) {
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  ASSERT_TRUE(app.InitInstance(L""));
  m_core.Clear();
  EXPECT_TRUE(app.RunCommand(kCommandEnableFiltering));
  EXPECT_EQ(m_core.Count("StartAccessProtection"), 1u);
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());  // switching on ends the session
  EXPECT_TRUE(app.RunCommand(kCommandDisableFiltering));
  EXPECT_FALSE(client::settings::Session_IsFilteringDisabled());
  EXPECT_EQ(m_core.Count("StopAccessProtection"), 0u);
  // Once the parent has agreed, the disable stops it.
  client::settings::CDisablement().StopCoreAccessProtection();
  EXPECT_EQ(m_core.Count("StopAccessProtection"), 1u);
  app.ExitInstance();
}

// The client's main log (UTF-16) as UTF-8.
std::string ClientLog() {
  std::ifstream in(common::log::LWLogger::FileFor(common::log::kClientLogName), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return platform::text::WideToUtf8(platform::text::Utf16LeToWide(bytes.str()));
}

// A second client of the same user ends at the mutex with the line; the
// holder here is another thread, as another process of the same user would
// be (the mutex lives in the user's own runtime folder).
TEST_F(KsdAppTest, ASecondClientOfTheSameUserEndsAtTheExecutionMutex) {
  WriteLogLevel();
  platform::Event held;
  platform::Event release;
  std::thread holder([&] {
    common::sync::UserNamedMutex mutex(common::sync::kExecutionMutexName);
    EXPECT_TRUE(mutex.TryLock());
    held.Set();
    release.Wait(INFINITE);
  });
  held.Wait(INFINITE);
  {
    CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
    EXPECT_FALSE(app.InitInstance(L""));
    app.ExitInstance();
  }
  release.Set();
  holder.join();
  EXPECT_NE(ClientLog().find("CPCAppApp::InitInstance:Failed to acquire APP Mutex"), std::string::npos);
  EXPECT_EQ(m_core.Count("UpdateClientState 65540"), 0u);  // it never bound or logged in
}

// Without any bundle the start tries every candidate in three rounds a
// second apart, then ends with the line and one box (the log and standard
// error here, without a display).
TEST_F(KsdAppTest, AMissingBundleCostsThreeRoundsAndEndsTheStartWithItsBox) {
  WriteLogLevel();
  std::vector<std::string> tried;
  std::vector<DWORD> pauses;
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  BundleLoadHooks hooks;
  hooks.load = [&](const std::string& name) -> std::shared_ptr<const platform::resources::ResourceModule> {
    tried.push_back(name);
    return nullptr;
  };
  hooks.sleep = [&](DWORD ms) { pauses.push_back(ms); };
  app.SetBundleLoadHooks(hooks);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app.InitInstance(L""));
  const std::string stderrText = testing::internal::GetCapturedStderr();
  app.ExitInstance();
  EXPECT_EQ(pauses, (std::vector<DWORD>{1000, 1000, 1000}));
  const std::vector<std::string> round = BundleCandidates(client::server::GetLocale(nullptr));
  ASSERT_FALSE(round.empty());
  EXPECT_EQ(tried.size(), 3 * round.size());
  const std::string log = ClientLog();
  EXPECT_NE(log.find("CPCAppApp::InitInstance:Cannot load resource DLL."), std::string::npos);
  const std::string box = "Error: Cannot load resource DLL.  Please reinstall filtering application.";
  EXPECT_NE(stderrText.find(box), std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find(box), stderrText.rfind(box));  // one box
}

TEST(BundleCandidatesTest, WholeLocaleThenLanguageThenEnglish) {
  EXPECT_EQ(BundleCandidates(L"pt-BR"),
            (std::vector<std::string>{"ksdloc_pt-BR", "ksdloc_pt", "ksdloc_en", "ksdloc_en-US"}));
  EXPECT_EQ(BundleCandidates(L""), (std::vector<std::string>{"ksdloc_en", "ksdloc_en-US"}));
  EXPECT_EQ(BundleCandidates(L"en-US"), (std::vector<std::string>{"ksdloc_en-US", "ksdloc_en"}));
}

// The filter state's icon and effects, with and without an automatic
// re-login running.
TEST_F(KsdAppTest, TheFilterStateMatrix) {
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  ASSERT_NE(app.GetParentalCtrlClient(), nullptr);
  HeadlessUIServices services(app);
  const struct {
    bool autoLogin;
    int state;
    int icon;         // the icon kind afterwards (the one before is 2)
    bool refreshed;   // the core asked to reload the user's data
    bool disabled;    // the core told filtering is off
  } cases[] = {
      {false, 0, 2, false, false}, {false, 1, 4, false, false}, {true, 1, 2, false, false},
      {false, 2, 6, true, false},  {true, 2, 6, true, false},   {false, 3, 7, true, true},
      {false, 4, 2, false, false}, {false, -1, 2, false, false},
  };
  for (const auto& c : cases) {
    HeadlessUIServices fresh(app);
    fresh.SetAutoLoginDone(!c.autoLogin);
    m_core.Clear();
    app.SetClientState(ClientState_LoggedOut);
    m_core.Clear();
    fresh.ShowFilterState(c.state);
    EXPECT_EQ(fresh.IconKind(), c.icon) << c.state << " auto " << c.autoLogin;
    EXPECT_EQ(m_core.Count("RefreshUserData"), c.refreshed ? 1u : 0u) << c.state;
    EXPECT_EQ(m_core.Count("UpdateClientState 65541"), c.disabled ? 1u : 0u) << c.state;
    EXPECT_EQ(app.GetClientState(), c.disabled ? ClientState_Disabled : ClientState_LoggedOut);
  }
  // The automatic login done: logging in shows its icon again.
  services.SetAutoLoginDone(false);
  services.ShowFilterState(1);
  EXPECT_EQ(services.IconKind(), 2);
  services.SetAutoLoginDone(true);
  services.ShowFilterState(1);
  EXPECT_EQ(services.IconKind(), 4);
  app.ExitInstance();
}

void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

// "LogOnServer" is read on every call; the IM switch once; the history file
// is one object until released.
TEST(AppSettingsTest, WhichSettingsAreReadOnceAndWhichEveryTime) {
  SetDword(L"Software\\Brackwater\\Settings", L"LogOnServer", 1);
  EXPECT_TRUE(IsLogOnServer());
  SetDword(L"Software\\Brackwater\\Settings", L"LogOnServer", 0);
  EXPECT_FALSE(IsLogOnServer());
  SetDword(L"Software\\Brackwater", L"Q488728582", 1);
  EXPECT_TRUE(IsIMAlwaysProcessed());
  SetDword(L"Software\\Brackwater", L"Q488728582", 0);
  EXPECT_TRUE(IsIMAlwaysProcessed());
  client::requests::ProgramHistoryFile* first = &GetProgramHistoryFile();
  EXPECT_EQ(&GetProgramHistoryFile(), first);
  ReleaseProgramHistoryFile();
  GetProgramHistoryFile().ReadLines();  // made again
  ReleaseProgramHistoryFile();
  EXPECT_EQ(GetNoticeDisplayTime(), 8000);
  EXPECT_EQ(GetAgencyIdleTimeout() + 10, 310);
}

// With the usage logs kept at the service, the log-viewer command opens the
// service's portal page in the member's browser (through the core, which
// starts it as her) and no viewer of its own.
TEST_F(KsdAppTest, TheLogViewerOpensTheServicesPortalWhenTheLogsAreKeptThere) {
  SetDword(L"Software\\Brackwater\\Settings", L"LogOnServer", 1);
  {
    CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
    ASSERT_NE(app.GetParentalCtrlClient(), nullptr);
    m_core.Clear();
    HeadlessUIServices(app).ShowLogViewer();
    app.ExitInstance();  // the core's requests are done before the binding goes
  }
  SetDword(L"Software\\Brackwater\\Settings", L"LogOnServer", 0);
  std::vector<std::string> opened;
  for (const std::string& call : m_core.Calls()) {
    if (call.starts_with("OpenInDesktop")) opened.push_back(call);
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("OpenInDesktop http://services.kinshield.net/toolbar.php?i=")) << opened[0];
  EXPECT_TRUE(opened[0].ends_with("&p=portal&lang=en-US")) << opened[0];
}

// The end-of-life notice: once on a day, again after a week and a minute,
// with the new time stored; a stored time in the future does not silence it.
TEST(AppSettingsTest, TheEndOfLifeNoticeComesOnceAWeek) {
  const std::uint32_t day = 1'700'000'000;
  const struct {
    std::uint32_t now;
    bool shown;
  } steps[] = {
      {day, true},
      {day + 3600, false},
      {day + 10080 * 60, false},
      {day + 10081 * 60, true},
      {day + 10081 * 60 + 60, false},
      {day - 3600, true},  // the clock went back
  };
  for (const auto& step : steps) EXPECT_EQ(TakeEOLNoticeTurn(step.now), step.shown) << step.now;
  EXPECT_EQ(client::server::ReadRegDword(HKEY_CURRENT_USER, L"Software\\Brackwater\\Settings", L"LastEOLNagTime", 0),
            day - 3600);
}

// The update prompt: without a display its box answers its default, Yes,
// and says so on standard error; while another prompt of this user is open
// it answers No at once, showing nothing.
TEST(AppUpdatePromptTest, OnePromptAtATimeAndYesWithoutADisplay) {
  CPCAppApp app;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(app.PromptInstallUpdate());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("has been downloaded"), std::string::npos);
  platform::Event held;
  platform::Event release;
  std::thread other([&] {
    common::sync::UserNamedMutex mutex(common::sync::kUpdateNotifyMutexName);
    EXPECT_TRUE(mutex.TryLock());
    held.Set();
    release.Wait(INFINITE);
  });
  held.Wait(INFINITE);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app.PromptInstallUpdate());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  release.Set();
  other.join();
}

}  // namespace
}  // namespace client::shell
