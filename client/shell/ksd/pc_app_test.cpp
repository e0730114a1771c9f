#include "client/shell/ksd/pc_app.h"

#include <gtest/gtest.h>

#include <chrono>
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
#include "tests/standin/categorisation_standin.h"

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

// ksd as it runs without windows, bound to a recording core, against the
// stand-ins of the web service and the categorisation server, with the
// member "kim" remembered for this user.
class KsdAppTest : public client::server::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    SetProviderMode(false);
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

  // Runs the user-interface thread's messages and timers until `done`, for
  // at most a minute.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      const platform::PumpResult pumped = platform::ProcessPendingMessages();
      if (pumped.timeoutMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
    // The login's report frequency reached the report's schedule, written
    // through the core.
    EXPECT_EQ(client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey,
                                           L"EmailReportFrequency", L""),
              L"D");
    EXPECT_NE(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"NextReportTime", 0), 0u);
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
  CPCAppApp app(client::requests::testing::LoaderOf(m_core, m_asked));
  ASSERT_TRUE(app.InitInstance(L""));
  ASSERT_TRUE(client::settings::Session_IsLoggedIn());
  EXPECT_LE(Bank("kim"), bank - 25);
  // What is written down now is the running session's own time alone.
  EXPECT_LT(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, client::settings::kTimeUsageKey, L"kim", 0), 25u);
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

}  // namespace
}  // namespace client::shell
