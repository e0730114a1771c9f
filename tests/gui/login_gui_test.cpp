// The login dialog of the running client on a virtual display, against the
// stand-ins of the web service and the categorisation server: a typed
// prefix completes a listed name and Backspace does not complete again; a
// login writes the member's profile and the remembered login; a wrong
// password shows the failure window with the bundle's text, Escape on it
// returns to the dialog, and Stop ends the login without writing anything;
// with the service down the no-filter-access notice shows; a start-screen
// login sent on the request port completes the login while the dialog is
// open. No password reaches the client's log.
//
// The scenarios run on a driver thread of their own while the test's main
// thread, the client's user-interface thread, turns the loop: the dialog
// and its modal windows run nested loops of their own there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/requests/request_server.h"
#include "client/requests/testing/recording_core.h"
#include "client/server/testing/server_test_support.h"
#include "client/settings/credential_store.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_login.h"
#include "client/shell/ksd/login_dialog.h"
#include "client/shell/ksd/notices_windows.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/log_viewer_window.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/resources/resource_module.h"
#include "platform/tcp/tcp_stream.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/message_box.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/gui/testing/item_host.h"
#include "tests/standin/categorisation_standin.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/wait_until.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
using client::shell::CLoginDialog;
using client::shell::CPCAppApp;
using platform::ui::UiDispatcher;

constexpr unsigned kWait = 50;
// What scripts/demo.sh presses between the name and the password.
constexpr int kTabsToPassword = 1;

// Runs `f` on the user-interface thread and answers its result.
template <typename F>
auto OnUi(F f) {
  decltype(f()) result{};
  UiDispatcher::Current()->RunAndWait([&] { result = f(); });
  return result;
}

// Waits, on the driver thread, until `condition` (asked on the
// user-interface thread) holds, for at most the GUI tests' limit.
bool WaitUntil(const std::function<bool()>& condition) {
  return testkit::WaitUntil([&] { return OnUi(condition); }, guitest::kLimit, std::chrono::milliseconds(kWait));
}

GtkWidget* Control(const char* id) {
  GtkWidget* window = guitest::VisibleWindowWith(id);
  return window != nullptr ? guitest::FindById(window, id) : nullptr;
}

bool DialogShown() { return Control("1019") != nullptr; }

// The user-name entry's text and its selected range.
std::string UserText() { return guitest::VisibleText("1000entry"); }
std::pair<int, int> UserSelection() {
  gint start = 0;
  gint end = 0;
  if (GtkWidget* entry = Control("1000entry")) gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end);
  return {start, end};
}

void Shot(unsigned long xid, const std::string& name) {
  guitest::Output("import -window " + std::to_string(xid) + " " + (guitest::ShotsFolder() / name).string());
}

void Keys(unsigned long xid, const std::string& keys) {
  guitest::Output("xdotool windowfocus --sync " + std::to_string(xid) + " " + keys);
}

void SetProfiles(const std::vector<std::wstring>& names) {
  for (const std::wstring& name : names) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, client::shell::kUserProfilesKey, name.c_str(), REG_SZ, name.c_str(),
                              static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
}

// The client's main log (UTF-16) as UTF-8.
std::string ClientLog() {
  std::ifstream in(common::log::LWLogger::FileFor(common::log::kClientLogName), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return platform::text::WideToUtf8(platform::text::Utf16LeToWide(bytes.str()));
}

class LoginGuiTest : public client::server::testing::StandInFixture {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
  }

  void SetUp() override {
    // One dispatcher per client, as in the program: the client's stop closes
    // it for good.
    s_dispatcher = guitest::StartDispatcher();
    StandInFixture::SetUp();
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    const fs::path install = testkit::TestRoot() / "opt" / "kinshield";
    testkit::InstallSignedLibrary(KS_TONGUEPICK_LIBRARY, install);
    testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, install);
    client::server::testing::SetSetting(L"Dir", install.wstring());
    platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
    const DWORD all = 15;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", REG_DWORD, &all, sizeof all);
    RegDeleteTreeW(HKEY_CURRENT_USER, client::shell::kUserProfilesKey);
    client::settings::ClearSavedUserProfile();

    m_agency.AddMember(L"kim", L"kim-pass");
    ASSERT_TRUE(m_agency.Start());
    Sql("INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES ('kim', 'parent', "
        "'kim-pass', 1000, '', '|user|kim<BR>|password|kim-pass<BR>|adminuser|parent<BR>')");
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
  }

  void TearDown() override {
    if (m_app) {
      m_app->ExitInstance();
      m_app.reset();
    }
    m_agency.Stop();
    StandInFixture::TearDown();
    guitest::StopDispatcher(s_dispatcher);
  }

  // Starts the client (its start asks for the login) and runs `driver` on a
  // thread of its own while the loop turns. Whatever the driver leaves open
  // is closed, so that a failed scenario ends.
  void RunClient(const std::function<void()>& driver) {
    m_app = std::make_unique<CPCAppApp>(client::requests::testing::LoaderOf(m_core, m_asked));
    ASSERT_TRUE(m_app->InitInstance(L""));
    std::atomic<bool> finished{false};
    std::thread thread([&] {
      driver();
      CLoginDialog::AbandonAll(true);
      s_dispatcher->RunAndWait([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
        }
        g_list_free(windows);
      });
      finished = true;
      s_dispatcher->Wake();
    });
    s_dispatcher->PumpUntil([&] { return finished.load(); });
    thread.join();
  }

  // Types the credentials into the shown dialog as a member (and the demo)
  // does: the name, a tab to the password field, the password, Return.
  void LogInBy(unsigned long xid, const std::string& user, const std::string& password) {
    Keys(xid, "type --delay 20 '" + user + "'");
    for (int tab = 0; tab < kTabsToPassword; ++tab) Keys(xid, "key Tab");
    ASSERT_TRUE(WaitUntil([] { return gtk_widget_has_focus(Control("1001")) != FALSE; }))
        << "the tab leads from the name to the password";
    Keys(xid, "type --delay 20 '" + password + "'");
    Keys(xid, "key Return");
  }
  // A second try: the password field emptied and typed again.
  void RetypePassword(unsigned long xid, const std::string& password) {
    OnUi([] {
      gtk_entry_set_text(GTK_ENTRY(Control("1001")), "");
      gtk_widget_grab_focus(Control("1001"));
      return true;
    });
    Keys(xid, "type --delay 20 '" + password + "'");
    Keys(xid, "key Return");
  }

  static UiDispatcher* s_dispatcher;
  std::unique_ptr<CPCAppApp> m_app;
  tests::standin::CategorisationStandIn m_agency;
  client::requests::testing::RecordingCtrl m_core;
  std::vector<std::string> m_asked;
};
UiDispatcher* LoginGuiTest::s_dispatcher = nullptr;

TEST_F(LoginGuiTest, APrefixCompletesAListedNameAndTheLoginWritesTheProfile) {
  SetProfiles({L"anna", L"kim"});
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    EXPECT_EQ(m_app->GetClientState(), client::shell::ClientState_LoginWindow);
    EXPECT_FALSE(OnUi([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Control("1019"))) != FALSE; }))
        << "names are listed: remember me starts clear";
    EXPECT_FALSE(OnUi([] { return gtk_entry_get_visibility(GTK_ENTRY(Control("1001"))) != FALSE; }))
        << "the password is never shown";
    const unsigned long xid = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1019")); });
    ASSERT_NE(xid, 0u);

    // "K" completes to the listed name that begins so, without case, and
    // the letters after the typed one are selected.
    Keys(xid, "type K");
    ASSERT_TRUE(WaitUntil([] { return UserText() == "kim" && UserSelection() == std::make_pair(1, 3); }))
        << UserText();
    guitest::Output("sleep 0.3");  // the selection paints
    Shot(xid, "login-completion.png");
    // Backspace takes the completed letters away and does not complete
    // again; typing on completes again.
    Keys(xid, "key BackSpace");
    ASSERT_TRUE(WaitUntil([] { return UserText() == "k"; })) << UserText();
    Keys(xid, "type i");
    ASSERT_TRUE(WaitUntil([] { return UserText() == "kim" && UserSelection() == std::make_pair(2, 3); }))
        << UserText();
    Keys(xid, "type m");
    ASSERT_TRUE(WaitUntil([] { return UserText() == "kim"; })) << UserText();

    OnUi([] {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Control("1019")), TRUE);
      gtk_widget_grab_focus(Control("1001"));
      return true;
    });
    Keys(xid, "type --delay 20 kim-pass");
    Keys(xid, "key Return");
    EXPECT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen(); }));
  });
  EXPECT_TRUE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(m_app->GetClientState(), client::shell::ClientState_LoggedIn);
  const std::vector<std::wstring> profiles = client::shell::ReadLoginProfiles();
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), L"kim"), 1) << profiles.size();
  std::wstring user;
  std::wstring password;
  ASSERT_TRUE(client::settings::LoadUserProfile(user, password, nullptr));
  EXPECT_EQ(user, L"kim");
  EXPECT_EQ(ClientLog().find("kim-pass"), std::string::npos) << "a password reached the log";
}

// With names listed, the name's entry keeps Tab for the next field: the
// name typed (and completed), one Tab and the password land in the
// password field, and Return logs in.
TEST_F(LoginGuiTest, WithNamesListedTabFromTheNameLeadsToThePassword) {
  SetProfiles({L"anna", L"kim"});
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    const unsigned long xid = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1019")); });
    Keys(xid, "type --delay 20 ki");
    ASSERT_TRUE(WaitUntil([] { return UserText() == "kim"; })) << "the listed name completes";
    Keys(xid, "key Tab");
    ASSERT_TRUE(WaitUntil([] { return gtk_widget_has_focus(Control("1001")) != FALSE; }))
        << "the tab leads from the listed name to the password, not to the list's arrow";
    Keys(xid, "type --delay 20 kim-pass");
    ASSERT_TRUE(WaitUntil([] { return guitest::VisibleText("1001") == "kim-pass"; }));
    guitest::Output("sleep 0.3");
    Shot(xid, "login-listed-name-password.png");
    Keys(xid, "key Return");
    EXPECT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen(); }));
  });
  EXPECT_TRUE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(client::settings::Session_GetUserName(), L"kim");
}

// The member's tray under an item host, through her session: logged in
// with "remember me", the icon is green and the menu offers to forget her;
// after an automatic re-login (what a block from the tray or a rules
// reload runs) the icon is green again; her activity log, open, goes with
// her logout from the tray's menu, and the icon turns grey.
TEST_F(LoginGuiTest, AReloginKeepsTheIconGreenAndALogoutClosesTheActivityLog) {
  guitest::ItemHost host(KS_SNI_HOST_PROGRAM);
  ASSERT_TRUE(host.Start());
  auto props = [&] { return guitest::ItemHost::ParseProps(guitest::Output(host.Question("props"))); };
  auto green = [&] {
    return OnUi([&] { return m_app->Tray() != nullptr && m_app->Tray()->IconKind() == kIconKindFiltering; }) &&
           props()["IconName"] == "130";
  };
  RunClient([&] {
    ASSERT_TRUE(host.WaitFor("registered ").has_value());
    ASSERT_TRUE(WaitUntil(DialogShown));
    const unsigned long xid = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1019")); });
    LogInBy(xid, "kim", "kim-pass");
    ASSERT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen(); }));
    ASSERT_TRUE(testkit::WaitUntil(green, guitest::kLimit, std::chrono::milliseconds(200)));
    const std::string menu = guitest::Output(host.Question("menu"));
    EXPECT_NE(menu.find("\tLog out and forget me\n"), std::string::npos) << "she asked to be remembered\n" << menu;

    ASSERT_TRUE(client::settings::Session_AutoLogin());
    EXPECT_TRUE(testkit::WaitUntil(green, guitest::kLimit, std::chrono::milliseconds(200)))
        << "the icon after the re-login: " << props()["IconName"];

    UIServicesProxy().ShowLogViewer();
    ASSERT_TRUE(WaitUntil([] { return Control("1099") != nullptr; }));
    const unsigned long viewer = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1099")); });
    guitest::Output("sleep 0.5");
    Shot(viewer, "log-viewer-before-logout.png");
    const std::string clicked = guitest::Output(host.Question("click 'Log out kim'") + " 2>&1");
    EXPECT_EQ(clicked.rfind("clicked ", 0), 0u) << clicked;
    EXPECT_TRUE(WaitUntil([] { return Control("1099") == nullptr && client::shell::CurrentLogViewer() == nullptr; }))
        << "the activity log stayed after the logout";
    EXPECT_TRUE(testkit::WaitUntil([&] { return props()["IconName"] == "133"; }, guitest::kLimit,
                                   std::chrono::milliseconds(200)));
  });
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());
}

// A refused password shows the failure window with the bundle's text;
// Escape on it returns to the dialog with the typed name; Stop ends the
// login. Nothing of the refused login is listed or remembered.
TEST_F(LoginGuiTest, AWrongPasswordShowsTheFailureWindowAndEscapeReturnsToTheDialog) {
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    EXPECT_TRUE(OnUi([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Control("1019"))) != FALSE; }))
        << "nobody listed: remember me starts checked";
    const unsigned long xid = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1019")); });
    LogInBy(xid, "kim", "wrong-pass");
    ASSERT_TRUE(WaitUntil([] { return Control("1073") != nullptr; }));
    const std::string text = OnUi([] { return guitest::VisibleText("1073"); });
    EXPECT_NE(text.find("did not recognise that member name and password"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pass"), std::string::npos);
    const unsigned long failure = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1073")); });
    guitest::Output("sleep 0.3");
    Shot(failure, "login-failure.png");
    Keys(failure, "key Escape");
    ASSERT_TRUE(WaitUntil([] { return Control("1073") == nullptr && DialogShown(); }));
    EXPECT_EQ(OnUi([] { return UserText(); }), "kim");
    EXPECT_TRUE(CLoginDialog::IsOpen());

    RetypePassword(xid, "wrong-again");
    ASSERT_TRUE(WaitUntil([] { return Control("1078") != nullptr; }));
    OnUi([] {
      gtk_button_clicked(GTK_BUTTON(Control("1078")));
      return true;
    });
    EXPECT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen(); }));
  });
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(m_app->GetClientState(), client::shell::ClientState_LoggedOut);
  EXPECT_TRUE(client::shell::ReadLoginProfiles().empty());
  std::wstring user;
  std::wstring password;
  EXPECT_FALSE(client::settings::LoadUserProfile(user, password, nullptr) && !user.empty());
  const std::string log = ClientLog();
  EXPECT_EQ(log.find("wrong-pass"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find("wrong-again"), std::string::npos) << "a password reached the log";
}

// With the web service down the login offers the no-filter-access notice
// (the client state says so); Escape closes it and the login stops.
TEST_F(LoginGuiTest, TheServiceDownGivesTheNoFilterAccessNotice) {
  m_service->Stop();
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    const unsigned long xid = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1019")); });
    LogInBy(xid, "kim", "kim-pass");
    // A computer without a network first hears so in a box.
    ASSERT_TRUE(WaitUntil([] {
      GtkWidget* box = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWidget* window = GTK_WIDGET(w->data);
        if (gtk_widget_get_visible(window) &&
            g_strcmp0(gtk_widget_get_name(window), platform::ui::kMessageBoxWidgetName) == 0) {
          box = window;
        }
      }
      g_list_free(windows);
      if (box != nullptr) gtk_window_close(GTK_WINDOW(box));
      return Control("1100") != nullptr;
    }));
    EXPECT_EQ(m_app->GetClientState(), client::shell::ClientState_NoFilterAccess);
    EXPECT_FALSE(OnUi([] { return guitest::VisibleText("1101"); }).empty());
    const unsigned long notice = OnUi([] { return guitest::XidOf(guitest::VisibleWindowWith("1100")); });
    guitest::Output("sleep 0.3");
    Shot(notice, "no-filter-access.png");
    Keys(notice, "key Escape");
    EXPECT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen() && Control("1100") == nullptr; }));
  });
  EXPECT_FALSE(client::settings::Session_IsLoggedIn());
  EXPECT_EQ(m_app->GetClientState(), client::shell::ClientState_LoggedOut);
}

// A logout, from whichever thread, closes the new-version notice it had
// offered.
TEST_F(LoginGuiTest, ALogoutClosesTheNewVersionNotice) {
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    UIServicesProxy().ShowUpgrade();
    ASSERT_TRUE(WaitUntil([] { return client::shell::IsUpgradeDialogOpen() && Control("1121text") != nullptr; }));
    client::settings::Session_Logout();
    EXPECT_TRUE(WaitUntil([] { return !client::shell::IsUpgradeDialogOpen() && Control("1121text") == nullptr; }));
  });
}

// The broken-filter notice's Repair runs the diagnostics tool's install,
// the first run's own road (the tool of the install folder, waited for).
TEST_F(LoginGuiTest, TheBrokenFilterNoticeRepairsThroughTheDiagnosticsTool) {
  if (platform::folders::CurrentUid() != 0) GTEST_SKIP() << "a member's client asks pkexec first";
  const fs::path tool = testkit::TestRoot() / "opt" / "kinshield" / "lwdiag";
  const fs::path ran = testkit::TestRoot() / "lwdiag-ran";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\necho \"$@\" > '" << ran.string() << "'\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    UIServicesProxy().ShowBrokenLSP();
    ASSERT_TRUE(WaitUntil([] { return Control("163") != nullptr; }));
    s_dispatcher->Post([] {
      GtkWidget* notice = guitest::VisibleWindowWith("163");
      if (notice != nullptr) gtk_button_clicked(GTK_BUTTON(guitest::FindById(notice, "1")));
    });
    EXPECT_TRUE(WaitUntil([] { return Control("163") == nullptr; }));
  });
  std::ifstream in(ran);
  std::string arguments;
  std::getline(in, arguments);
  EXPECT_EQ(arguments, "-installlsp");
}

// The request "PX:metrologin" on the request port, while the dialog waits
// for the member, logs in with its credentials and ends the dialog.
TEST_F(LoginGuiTest, AStartScreenLoginOnTheRequestPortCompletesTheLogin) {
  client::requests::CRequestServer server(client::requests::SessionRequestHandlers(),
                                          platform::folders::CurrentUid());
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  ASSERT_NE(port, 0);
  std::string reply;
  RunClient([&] {
    ASSERT_TRUE(WaitUntil(DialogShown));
    ASSERT_EQ(m_app->GetClientState(), client::shell::ClientState_LoginWindow);
    platform::tcp::TcpStream stream = platform::tcp::TcpStream::Connect("127.0.0.1", port);
    ASSERT_TRUE(stream.Valid());
    ASSERT_TRUE(stream.SendAll(platform::text::WideToUtf8(L"7!PX:metrologin kim\u00FFkim-pass\u00FFfalse~~!")));
    char buffer[256];
    while (reply.find("~~!") == std::string::npos) {
      const long got = stream.Receive(buffer, sizeof buffer);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(WaitUntil([] { return !CLoginDialog::IsOpen() && !DialogShown(); }));
  });
  server.Stop();
  EXPECT_EQ(reply, "PX:Y000!7~~!");
  EXPECT_TRUE(client::settings::Session_IsLoggedIn());
  const std::vector<std::wstring> profiles = client::shell::ReadLoginProfiles();
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), L"kim"), 1);
  std::wstring user;
  std::wstring password;
  EXPECT_FALSE(client::settings::LoadUserProfile(user, password, nullptr) && !user.empty())
      << "the start screen did not ask to be remembered";
}

}  // namespace
