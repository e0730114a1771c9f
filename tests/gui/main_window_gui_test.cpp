// The client's main window on a virtual display: made hidden and found by
// its class; the show command gives its size and the start page of the
// bundle; a "bkwh://" link clicked by a script goes to the desktop's
// browser as an http address while the view stays; a form post reaches a
// loopback server with its header and its values intact; the close box
// hides the window and gives it a fresh view. The view runs in a process of
// its own: started on the core's road, neither it nor WebKit's processes
// carry a group of the client's.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include "client/shell/page_view.h"
#include "client/shell/ksd/main_frame.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/winreg.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/resume_watch.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/gui/testing/window_facts.h"
#include "tests/testkit/test_root.h"

// After the suite's own headers: its resolver headers define DELETE.
#include <httplib.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
using guitest::Output;
using guitest::PumpFor;
using guitest::ShotsFolder;
using guitest::WhileLooping;
using client::shell::CMainFrame;
using platform::ui::UiDispatcher;

// A group this test process holds, as the client holds the suite's: no
// account has it, so nothing started for an account gets it back.
constexpr gid_t kClientGroup = 47113;

void SetConsoleHost(const wchar_t* host) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring value(host);
  RegSetValueExW(key, L"ConsoleHost", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

class MainWindowGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
    guitest::UseBundle(KS_RESOURCE_MODULES_DIR);
    // Held from here on, by the test as by the client.
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    groups.push_back(kClientGroup);
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
  }
  static void TearDownTestSuite() {
    guitest::StopDispatcher(s_dispatcher);
  }

  void SetUp() override {
    SetConsoleHost(L"127.0.0.1");
    client::shell::MainFrameHost host;
    host.openOutside = [this](const std::wstring& url) {
      m_opened.push_back(url);
      return true;
    };
    host.productName = [] { return std::wstring(L"Kinshield"); };
    host.clientClock = [] { return 1000u; };
    host.now = [this] { return m_now; };
    host.setClientClock = [this](std::uint32_t seconds) { m_clockSets.push_back(seconds); };
    host.viewProgram = KS_VIEW_PROGRAM;
    host.startView = [this](platform::ui::ViewStartRequest request) {
      if (m_holdStarts) {
        // Started later by the test, as a slow start would be.
        m_heldStart = std::move(request);
        return true;
      }
      if (m_refuseStarts) {
        // As the client hears the core's refusal: later, on its own thread.
        UiDispatcher::Current()->Post(request.refused);
        return true;
      }
      if (m_throughTheCore) {
        // What the core does for the client's request, in a root process
        // of its own, which gets the channel as the core copies it.
        const platform::UniqueFd inherited(fcntl(request.channel->Get(), F_DUPFD, 10));
        return std::system((std::string(KS_VIEW_START_PROBE) + " " + std::to_string(getpid()) + " " +
                            KS_VIEW_PROGRAM + " " + std::to_string(inherited.Get()))
                               .c_str()) == 0;
      }
      return client::shell::StartOwnViewProcess(KS_VIEW_PROGRAM, request);
    };
    m_host = host;
    m_frame = CMainFrame::Create(host);
    ASSERT_NE(m_frame, nullptr);
  }
  void TearDown() override { m_frame.reset(); }

  bool ShowsPage(int page) {
    client::shell::CPCAppView* view = m_frame->View();
    return view != nullptr && view->LastLoaded().find("/" + std::to_string(page)) != std::string::npos &&
           view->LastLoaded() == view->Uri();
  }

  // The colour at (x, y) of the view's area as the display shows it; 0
  // while it is not shown.
  std::uint32_t ViewPixel(int x, int y) {
    GtkWidget* widget = m_frame->View() != nullptr ? m_frame->View()->Html().Widget() : nullptr;
    GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
    if (window == nullptr || !gtk_widget_get_mapped(widget)) return 0;
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, area.x + x, area.y + y, 1, 1);
    if (pixels == nullptr) return 0;
    const guchar* p = gdk_pixbuf_get_pixels(pixels);
    const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    g_object_unref(pixels);
    return colour;
  }

  // The page has painted in the view's area of the window.
  bool ViewPainted() {
    return m_frame->View() != nullptr && testkit::ShowsPaintedContent(m_frame->View()->Html().Widget());
  }

  static UiDispatcher* s_dispatcher;
  client::shell::MainFrameHost m_host;
  bool m_throughTheCore = false;
  bool m_refuseStarts = false;
  bool m_holdStarts = false;
  std::optional<platform::ui::ViewStartRequest> m_heldStart;
  std::unique_ptr<CMainFrame> m_frame;
  std::vector<std::wstring> m_opened;
  std::uint32_t m_now = 2000;
  std::vector<std::uint32_t> m_clockSets;
};
UiDispatcher* MainWindowGuiTest::s_dispatcher = nullptr;

TEST_F(MainWindowGuiTest, HiddenWindowFoundByClassShowsTheStartPageAtItsSize) {
  const std::string xid = std::to_string(m_frame->Window().Xid());
  // The window exists at the server before another client looks for it.
  gdk_display_sync(gdk_display_get_default());
  std::string found;
  WhileLooping([&] { found = Output("xdotool search --class '^RUV_Class$'"); });
  EXPECT_NE(found.find(xid), std::string::npos) << found;
  EXPECT_FALSE(m_frame->Window().IsVisible());
  EXPECT_EQ(m_frame->View(), nullptr) << "no web view before the first showing";

  ASSERT_TRUE(m_frame->RunCommand(client::shell::kCmdShowSplash));
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); })) << m_frame->View()->Uri();
  EXPECT_NE(m_frame->View()->Uri().find("?loc="), std::string::npos);
  std::string geometry;
  WhileLooping([&] { geometry = Output("xdotool getwindowgeometry " + xid); });
  EXPECT_NE(geometry.find("Geometry: 850x515"), std::string::npos) << geometry;
  EXPECT_EQ(m_frame->Window().Title(), L"Kinshield");
  // The page paints after it loads; the shot waits for the paint.
  EXPECT_TRUE(PumpFor([&] { return ViewPainted(); }));
  const fs::path shot = ShotsFolder() / "main-window-start-page.png";
  EXPECT_TRUE(m_frame->Window().SaveScreenshot(shot));
}

// While the view's process starts (seconds on a loaded machine), the
// window says it is loading instead of standing blank; the page takes its
// place once it is in.
TEST_F(MainWindowGuiTest, TheWindowSaysItIsLoadingUntilItsFirstPageIsIn) {
  m_holdStarts = true;
  ASSERT_TRUE(m_frame->RunCommand(client::shell::kCmdShowSplash));
  ASSERT_NE(m_frame->View(), nullptr);
  EXPECT_TRUE(m_frame->View()->Html().ShowsLoading());
  EXPECT_TRUE(PumpFor([&] { return ViewPainted(); })) << "the loading state is painted";
  EXPECT_TRUE(m_frame->Window().SaveScreenshot(ShotsFolder() / "main-window-loading.png"));
  const std::uint32_t loadingCorner = ViewPixel(10, 10);
  ASSERT_TRUE(m_heldStart.has_value());
  ASSERT_TRUE(client::shell::StartOwnViewProcess(KS_VIEW_PROGRAM, *m_heldStart));
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); })) << m_frame->View()->Uri();
  EXPECT_FALSE(m_frame->View()->Html().ShowsLoading());
  // The page's own colours replace the loading state's (not an empty,
  // black place).
  EXPECT_TRUE(PumpFor([&] {
    const std::uint32_t corner = ViewPixel(10, 10);
    return ViewPainted() && corner != loadingCorner && corner != 0;
  }));
  EXPECT_TRUE(m_frame->Window().SaveScreenshot(ShotsFolder() / "main-window-loaded.png"));
}

// The view of the client's pages, started as the core starts it: as the
// suite's view account (not the client's user, who could trace it), with
// its channel handed over, WebKit's processes below it running as that
// account too and none of them holding the client's group.
TEST_F(MainWindowGuiTest, TheViewStartedOnTheCoresRoadRunsAsTheViewAccountWithNoGroupOfTheClients) {
  ASSERT_EQ(testkit::GroupsOf(getpid()).count(kClientGroup), 1u) << "the test's premise: the client holds the group";
  m_throughTheCore = true;
  ASSERT_TRUE(m_frame->RunCommand(client::shell::kCmdShowSplash));
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  const pid_t view = m_frame->View()->Html().ViewProcessId();
  ASSERT_GT(view, 0);
  const long account = testkit::UidOf(view);
  EXPECT_GT(account, 0);
  EXPECT_NE(account, static_cast<long>(getuid()));
  // A page shown means WebKit's web and network processes run below it.
  const std::vector<pid_t> tree = testkit::ProcessTree(view);
  EXPECT_GE(tree.size(), 2u) << "the view and WebKit's processes";
  for (const pid_t pid : tree) {
    SCOPED_TRACE("process " + std::to_string(pid));
    EXPECT_EQ(testkit::GroupsOf(pid).count(kClientGroup), 0u);
    EXPECT_EQ(testkit::UidOf(pid), account);
  }
  EXPECT_TRUE(PumpFor([&] { return ViewPainted(); }));
  EXPECT_TRUE(m_frame->Window().SaveScreenshot(ShotsFolder() / "main-window-view-process.png"));
}

// A view that is not there (its start refused by the core, or its process
// killed) leaves a plain text in the window, and the next showing starts a
// new view that shows the start page.
TEST_F(MainWindowGuiTest, AViewThatIsNotThereSaysSoAndTheNextShowingStartsAnother) {
  const auto showsFailure = [&] { return m_frame->View() != nullptr && m_frame->View()->Html().ShowsFailure(); };
  m_refuseStarts = true;
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor(showsFailure));
  EXPECT_FALSE(m_frame->View()->Html().Alive());
  EXPECT_TRUE(PumpFor([&] { return ViewPainted(); })) << "the text is painted";
  EXPECT_TRUE(m_frame->Window().SaveScreenshot(ShotsFolder() / "main-window-view-refused.png"));

  m_refuseStarts = false;
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  EXPECT_FALSE(showsFailure());

  const pid_t view = m_frame->View()->Html().ViewProcessId();
  ASSERT_GT(view, 0);
  ASSERT_EQ(kill(view, SIGKILL), 0);
  ASSERT_TRUE(PumpFor(showsFailure));
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  EXPECT_NE(m_frame->View()->Html().ViewProcessId(), view);
  EXPECT_FALSE(showsFailure());
}

// An installation without the view program shows the same text at once,
// not a blank window.
TEST_F(MainWindowGuiTest, AMissingViewProgramSaysSoInsteadOfABlankWindow) {
  client::shell::MainFrameHost host = m_host;
  host.viewProgram = testkit::TestRoot() / "no-such-view-program";
  bool asked = false;
  host.startView = [&asked](const platform::ui::ViewStartRequest&) { return asked = true; };
  m_frame = CMainFrame::Create(host);
  ASSERT_NE(m_frame, nullptr);
  m_frame->ShowSplash();
  ASSERT_NE(m_frame->View(), nullptr);
  EXPECT_TRUE(m_frame->View()->Html().ShowsFailure());
  EXPECT_FALSE(m_frame->View()->Html().Alive());
  EXPECT_FALSE(asked) << "no view is started for a program that is not there";
  EXPECT_TRUE(PumpFor([&] { return ViewPainted(); })) << "the text is painted";
}

TEST_F(MainWindowGuiTest, ALinkLeavingTheClientOpensInTheBrowserAndTheViewStays) {
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  const std::string before = m_frame->View()->Uri();
  m_frame->View()->Html().RunScript("document.getElementById('help').click();");
  ASSERT_TRUE(PumpFor([&] { return !m_opened.empty(); }));
  EXPECT_EQ(m_opened[0], L"http://www.brackwater.com/kinshield/help");
  // A foreign page is not loaded either, nor a link whose target would
  // not be a web address. One at a time: a page's next navigation replaces
  // one still waiting for its decision, and whether the first was decided
  // at all would be the machine's luck. (WebKit hands on schemes in lower
  // case: "BKWH://host/" arrives as "bkwh://host/" and leaves as one.)
  for (const char* target : {"http://evil.example/", "bkwh:javascript:alert(1)"}) {
    const int decided = m_frame->View()->DecisionCount();
    m_frame->View()->Html().RunScript(std::string("location.href = '") + target + "';");
    ASSERT_TRUE(PumpFor([&] { return m_frame->View()->DecisionCount() > decided; })) << target;
  }
  m_frame->View()->Html().RunScript("location.href = 'bkwh://www.brackwater.com/second';");
  ASSERT_TRUE(PumpFor([&] { return m_opened.size() == 2; }));
  EXPECT_EQ(m_opened[1], L"http://www.brackwater.com/second");
  EXPECT_EQ(m_frame->View()->Uri(), before);
}

TEST_F(MainWindowGuiTest, APostReachesTheServerWithItsHeaderAndItsValuesIntact) {
  httplib::Server server;
  std::mutex lock;
  std::string contentType;
  std::string body;
  server.Post("/myaccount20/loginauth.php", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard guard(lock);
    contentType = request.get_header_value("Content-Type");
    body = request.body;
    response.set_content("<html><body>console</body></html>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  const std::wstring password = L"p&w=\"<b>é+1";
  m_frame->View()->NavigatePost(
      L"http://127.0.0.1:" + std::to_wstring(port) + L"/myaccount20/loginauth.php?new_pwd=1",
      {{L"username", L"parent"}, {L"password", password}, {L"view", L"Vespro"}});
  const bool arrived = PumpFor([&] {
    std::lock_guard guard(lock);
    return !body.empty();
  });
  server.stop();
  serving.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(contentType, "application/x-www-form-urlencoded");
  httplib::Params fields;
  httplib::detail::parse_query_text(body, fields);
  ASSERT_EQ(fields.count("password"), 1u) << body;
  EXPECT_EQ(fields.find("password")->second, platform::text::WideToUtf8(password)) << body;
  EXPECT_EQ(fields.find("username")->second, "parent");
  EXPECT_EQ(body.find("\"<b>"), std::string::npos) << "values are sent encoded";
}

TEST_F(MainWindowGuiTest, TheCloseBoxHidesTheWindowAndGivesItAFreshView) {
  m_frame->ShowSplash();
  ASSERT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageStart); }));
  m_frame->Window().Close();
  EXPECT_TRUE(PumpFor([&] { return !m_frame->Window().IsVisible(); }));
  // A new view: its only page is the administration wizard.
  ASSERT_NE(m_frame->View(), nullptr);
  EXPECT_TRUE(PumpFor([&] { return ShowsPage(client::shell::kPageAdminWizard); }));
  EXPECT_EQ(m_frame->View()->LoadCount(), 1);
}

// The test stands in for logind on the session bus: going to sleep changes
// nothing, the wake sets the client clock.
TEST_F(MainWindowGuiTest, AResumeFromSleepSetsTheClientClock) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  auto watch = platform::ui::ResumeWatch::Start([this] { m_frame->OnResume(); }, false);
  ASSERT_TRUE(PumpFor([&] { return watch->Subscribed(); }));
  auto emit = [&](bool sleeping) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  };
  emit(true);
  m_now = 2000 + 70000;
  emit(false);
  ASSERT_TRUE(PumpFor([&] { return !m_clockSets.empty(); }));
  EXPECT_EQ(m_clockSets.front(), 72000u);
  watch.reset();
  g_object_unref(bus);
}

}  // namespace
