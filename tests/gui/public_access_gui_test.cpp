// The public-access sign-in window on a virtual display, showing a
// "hotspot" page that the test serves on loopback: the page's own load does
// not ping, each link followed does; the page cannot reach the bundle's
// pages (as a page, a frame or a picture), open a window or download; once
// the ping answers the window says so, asks for the login once and refuses
// further links; closing it then posts filter state 2. Also the notices
// that need no login: the flashing message window keeps its first text,
// the new-version notice's "remind me" writes the client clock plus a day,
// and the no-filter-access notice is not shown while this window is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/server/registry_access.h"
#include "client/shell/ksd/notices_windows.h"
#include "client/shell/page_view.h"
#include "client/shell/ksd/public_access_login.h"
#include "client/shell/main_window.h"
#include "client/shell/ui_request_manager.h"
#include "client/shell/ui_services.h"
#include "platform/registry/winreg.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/remote_html_view.h"
#include "platform/ui/message_window.h"
#include "tests/gui/testing/gui_test_helpers.h"

// After the suite's own headers: its resolver headers define DELETE.
#include <httplib.h>

namespace {

// Starts the view program as the client does when it holds no group of the
// suite's.
bool StartView(const platform::ui::ViewStartRequest& request) {
  return client::shell::StartOwnViewProcess(KS_VIEW_PROGRAM, request);
}

using client::shell::CPublicAccessLoginDlg;
using guitest::PumpFor;
using platform::ui::UiDispatcher;

// What the user-interface requests asked of the showing half.
class RecordingServices final : public UIServices {
 public:
  bool ShowLoginDialog(bool automatic) override {
    m_calls.push_back(automatic ? "login(auto)" : "login");
    return false;
  }
  void ShowFilterState(int state) override { m_calls.push_back("state " + std::to_string(state)); }
  void ShowTrayBalloon(const std::wstring&, const std::wstring& text, int, int) override {
    m_notes.push_back(text);
  }
  std::size_t Count(const std::string& call) const { return std::count(m_calls.begin(), m_calls.end(), call); }

  std::vector<std::string> m_calls;
  std::vector<std::wstring> m_notes;
};

// The hotspot: its page links to pages of its own, to the bundle, to a file
// and to a download, and asks for a window, a frame and a picture of the
// bundle by itself.
class Hotspot {
 public:
  Hotspot() {
    m_server.Get("/wifi/default.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<html><body style='font:16px sans-serif'><h1>Cafe Wi-Fi</h1>"
          "<p>Accept the terms to use the internet.</p>"
          "<a id='accept' href='/wifi/accept'>I accept</a> "
          "<a id='bundle' href='res://ksdloc_en-US/23/188'>bundle</a> "
          "<a id='file' href='file:///etc/passwd'>file</a> "
          "<a id='download' href='/wifi/terms.bin'>terms</a>"
          // What the page tries by itself: a window, a frame and a picture
          // of the bundle; it reports whether the picture loaded.
          "<script>window.open('/wifi/more');"
          "var f = document.createElement('iframe'); f.src = 'res://ksdloc_en-US/23/188';"
          "document.body.appendChild(f);"
          "var i = new Image();"
          "i.onload = function() { fetch('/report?v=picture-loaded'); };"
          "i.onerror = function() { fetch('/report?v=picture-refused'); };"
          "i.src = 'res://ksdloc_en-US/icon/130';</script>"
          "</body></html>",
          "text/html");
    });
    m_server.Get("/wifi/accept", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body><h1>Welcome</h1><a id='more' href='/wifi/more'>more</a></body></html>",
                           "text/html");
    });
    m_server.Get("/wifi/more", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>more</body></html>", "text/html");
    });
    m_server.Get("/wifi/terms.bin", [this](const httplib::Request&, httplib::Response& response) {
      ++m_downloadsAsked;
      response.set_header("Content-Disposition", "attachment; filename=terms.bin");
      response.set_content(std::string(64, 'x'), "application/octet-stream");
    });
    // What a script of the page reports.
    m_server.Get("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(m_lock);
      m_reports.push_back(request.get_param_value("v"));
      response.set_content("ok", "text/plain");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~Hotspot() {
    m_server.stop();
    m_thread.join();
  }
  std::wstring Page() const { return L"http://127.0.0.1:" + std::to_wstring(m_port) + L"/wifi/default.php"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> Reports() {
    std::lock_guard guard(m_lock);
    return m_reports;
  }

  std::atomic<int> m_downloadsAsked{0};

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_lock;
  std::vector<std::string> m_reports;
};

class PublicAccessGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
    guitest::UseBundle(KS_RESOURCE_MODULES_DIR);
    // The client's own views serve the bundle; the hotspot's must not.
    client::shell::SetPageViewStarter({StartView, KS_VIEW_PROGRAM});
  }
  static void TearDownTestSuite() {
    guitest::StopDispatcher(s_dispatcher);
  }

  void SetUp() override {
    m_window = platform::CreateMessageWindow([](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      if (message == WM_UIREQUEST) GetUIRequestManager().RunMainThreadRequests();
      return 0;
    });
    SetMainWindowHandle(m_window);
    GetUIRequestManager().SetUIServices(&m_services);
    ASSERT_TRUE(GetUIRequestManager().Start());
  }
  void TearDown() override {
    if (CPublicAccessLoginDlg* open = CPublicAccessLoginDlg::Open()) open->Close();
    client::shell::CloseMessageNotice();
    client::shell::CloseUpgradeDialog();
    client::shell::CloseEndOfLifeNotice();
    PumpFor([] { return UiDispatcher::Current()->Pending() == 0; });
    GetUIRequestManager().Stop();
    GetUIRequestManager().SetUIServices(nullptr);
    SetMainWindowHandle(nullptr);
    platform::DestroyWindow(m_window);
  }

  static UiDispatcher* s_dispatcher;
  HWND m_window = nullptr;
  RecordingServices m_services;
};
UiDispatcher* PublicAccessGuiTest::s_dispatcher = nullptr;

TEST_F(PublicAccessGuiTest, TheHotspotPageIsFollowedUntilThePingAnswersThenRefused) {
  Hotspot hotspot;
  std::atomic<int> pings{0};
  std::atomic<bool> answers{false};
  client::shell::PublicAccessHost host;
  host.productName = [] { return std::wstring(L"Kinshield"); };
  host.pageAddress = [&] { return hotspot.Page(); };
  host.ping = [&] {
    ++pings;
    UiDispatcher::Current()->Wake();
    return answers.load();
  };
  client::shell::ShowPublicAccessLogin(host);
  CPublicAccessLoginDlg* dialog = CPublicAccessLoginDlg::Open();
  ASSERT_NE(dialog, nullptr);
  client::shell::ShowPublicAccessLogin(host);
  EXPECT_EQ(CPublicAccessLoginDlg::Open(), dialog) << "one window at a time";

  ASSERT_TRUE(PumpFor([&] { return dialog->LoadCount() == 1; }));
  EXPECT_EQ(dialog->LastLoaded(), platform::text::WideToUtf8(hotspot.Page()));
  EXPECT_EQ(pings.load(), 0) << "the page's own load does not ping";
  EXPECT_GT(dialog->View().ViewProcessId(), 0) << "shown by a view process, not by the client";
  EXPECT_NE(guitest::VisibleText("1131").find("sign in"), std::string::npos);
  guitest::LetPaint();
  EXPECT_TRUE(dialog->Window().SaveScreenshot(guitest::ShotsFolder() / "public-access.png"));

  // Neither the bundle's pages nor files, neither as a page, a frame nor a
  // picture; no window; no download. (Loads asked of the view are decided
  // as the links the member follows.)
  ASSERT_TRUE(PumpFor([&] { return !hotspot.Reports().empty(); }));
  EXPECT_EQ(hotspot.Reports().front(), "picture-refused");
  dialog->View().Load("res://ksdloc_en-US/23/188");
  dialog->View().Load("file:///etc/passwd");
  dialog->View().Load(hotspot.Base() + "/wifi/terms.bin");
  ASSERT_TRUE(PumpFor([&] { return dialog->View().RefusedDownloads() >= 1; }));
  EXPECT_EQ(dialog->LoadCount(), 1);
  EXPECT_EQ(dialog->View().Uri(), platform::text::WideToUtf8(hotspot.Page()));
  EXPECT_EQ(pings.load(), 1) << "only the download's address was a web address to follow";

  // A link while the service cannot be reached goes on, and pings.
  const int before = pings.load();
  dialog->View().Load(hotspot.Base() + "/wifi/accept");
  ASSERT_TRUE(PumpFor([&] { return dialog->LoadCount() == 2 && pings.load() > before; }));
  EXPECT_FALSE(dialog->IsConnected());

  // The next link's ping answers: the window says so and asks for the
  // login once.
  answers = true;
  dialog->View().Load(hotspot.Base() + "/wifi/more");
  ASSERT_TRUE(PumpFor([&] { return dialog->IsConnected() && m_services.Count("login(auto)") == 1; }));
  EXPECT_NE(guitest::VisibleText("1131").find("You are connected"), std::string::npos);
  guitest::LetPaint();
  EXPECT_TRUE(dialog->Window().SaveScreenshot(guitest::ShotsFolder() / "public-access-connected.png"));

  // From now on links are refused with the note.
  const int loads = dialog->LoadCount();
  dialog->View().Load(hotspot.Base() + "/wifi/accept");
  ASSERT_TRUE(PumpFor([&] { return dialog->RefusedAfterConnection() == 1 && !m_services.m_notes.empty(); }));
  EXPECT_EQ(dialog->LoadCount(), loads);
  EXPECT_EQ(m_services.Count("login(auto)"), 1u);

  // Closing it posts filter state 2 and forgets it.
  dialog->Close();
  EXPECT_FALSE(client::shell::IsPublicAccessLoginOpen());
  EXPECT_TRUE(PumpFor([&] { return m_services.Count("state 2") == 1; }));
  EXPECT_EQ(hotspot.m_downloadsAsked.load() <= 1, true);
}

// The no-filter-access notice is not shown while the sign-in window is open:
// the window's own road leads to the internet.
TEST_F(PublicAccessGuiTest, TheNoFilterAccessNoticeStepsAsideForTheSignInWindow) {
  Hotspot hotspot;
  client::shell::PublicAccessHost host;
  host.pageAddress = [&] { return hotspot.Page(); };
  host.ping = [] { return false; };
  client::shell::ShowPublicAccessLogin(host);
  ASSERT_TRUE(client::shell::IsPublicAccessLoginOpen());
  int state = 0;
  client::shell::NoticesHost notices;
  notices.publicAccessOpen = [] { return client::shell::IsPublicAccessLoginOpen(); };
  notices.setClientState = [&](int s) { state = s; };
  EXPECT_EQ(client::shell::CNoFilterAccessDlg(notices).Run(), client::shell::kNoFilterAccessReached);
  EXPECT_EQ(state, 0) << "nothing shown, no state set";
  EXPECT_EQ(guitest::VisibleWindowWith("1100"), nullptr);
  CPublicAccessLoginDlg::Open()->Close();
  EXPECT_TRUE(PumpFor([&] { return m_services.Count("state 0") == 1; }));
}

// The flashing message window keeps its first text when asked again.
TEST_F(PublicAccessGuiTest, ASecondMessageNoticeKeepsTheFirstText) {
  client::shell::NoticesHost host;
  host.productName = [] { return std::wstring(L"Kinshield"); };
  client::shell::ShowMessageNotice(L"The media player's controls are set.", host);
  ASSERT_TRUE(PumpFor([] { return guitest::VisibleWindowWith("1137") != nullptr; }));
  client::shell::ShowMessageNotice(L"Another text", host);
  EXPECT_EQ(guitest::VisibleText("1137"), "The media player's controls are set.");
  EXPECT_EQ(client::shell::MessageNoticeText(), L"The media player's controls are set.");
  guitest::LetPaint(300);
  const unsigned long xid = guitest::XidOf(guitest::VisibleWindowWith("1137"));
  guitest::WhileLooping([xid] {
    guitest::Output("import -window " + std::to_string(xid) + " " +
                    (guitest::ShotsFolder() / "message-notice.png").string());
  });
  gtk_button_clicked(GTK_BUTTON(guitest::FindById(guitest::VisibleWindowWith("1137"), "1")));
  EXPECT_FALSE(client::shell::IsMessageNoticeOpen());
  EXPECT_TRUE(PumpFor([] { return guitest::VisibleWindowWith("1137") == nullptr; }));
}

// The end-of-life notice shows the page the reply named, in a view of its
// own; once the page is in, its links open in the member's browser; one
// notice at a time; an address that is no web page shows nothing.
TEST_F(PublicAccessGuiTest, TheEndOfLifeNoticeShowsItsPageAndItsLinksOpenOutside) {
  Hotspot site;
  std::vector<std::wstring> opened;
  client::shell::NoticesHost host;
  host.productName = [] { return std::wstring(L"Kinshield"); };
  host.openOutside = [&](const std::wstring& url) {
    opened.push_back(url);
    return true;
  };
  client::shell::ShowEndOfLifeNotice(L"file:///etc/passwd", host);
  EXPECT_FALSE(client::shell::IsEndOfLifeNoticeOpen());

  const std::string page = site.Base() + "/wifi/accept";
  client::shell::ShowEndOfLifeNotice(platform::text::Utf8ToWide(page), host);
  ASSERT_TRUE(client::shell::IsEndOfLifeNoticeOpen());
  platform::ui::RemoteHtmlView* view = client::shell::EndOfLifeNoticeView();
  ASSERT_NE(view, nullptr);
  client::shell::ShowEndOfLifeNotice(platform::text::Utf8ToWide(site.Base() + "/wifi/more"), host);
  EXPECT_EQ(client::shell::EndOfLifeNoticeView(), view) << "one notice, which keeps its page";
  ASSERT_TRUE(PumpFor([&] { return client::shell::IsEndOfLifePageShown(); }));
  EXPECT_EQ(view->Uri(), page);
  EXPECT_GT(view->ViewProcessId(), 0) << "shown by a view process, not by the client";
  guitest::LetPaint();
  const unsigned long xid = guitest::XidOf(guitest::VisibleWindowWith("1034"));
  guitest::WhileLooping([xid] {
    guitest::Output("import -window " + std::to_string(xid) + " " +
                    (guitest::ShotsFolder() / "end-of-life-notice.png").string());
  });

  view->Load(site.Base() + "/wifi/more");
  ASSERT_TRUE(PumpFor([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::wstring>{platform::text::Utf8ToWide(site.Base() + "/wifi/more")});

  gtk_button_clicked(GTK_BUTTON(guitest::FindById(guitest::VisibleWindowWith("1034"), "1")));
  EXPECT_FALSE(client::shell::IsEndOfLifeNoticeOpen());
  EXPECT_TRUE(PumpFor([] { return guitest::VisibleWindowWith("1034") == nullptr; }));
}

// "Remind me tomorrow" at client clock T writes T + 86400; the notice goes.
TEST_F(PublicAccessGuiTest, RemindMeTomorrowWritesTheClientClockPlusADay) {
  client::shell::NoticesHost host;
  host.clientClock = [] { return 5000u; };
  client::shell::ShowUpgradeDialog(host);
  ASSERT_TRUE(client::shell::IsUpgradeDialogOpen());
  ASSERT_TRUE(PumpFor([] { return guitest::VisibleWindowWith("1120") != nullptr; }));
  guitest::LetPaint(300);
  const unsigned long xid = guitest::XidOf(guitest::VisibleWindowWith("1120"));
  guitest::WhileLooping([xid] {
    guitest::Output("import -window " + std::to_string(xid) + " " +
                    (guitest::ShotsFolder() / "upgrade-notice.png").string());
  });
  gtk_button_clicked(GTK_BUTTON(guitest::FindById(guitest::VisibleWindowWith("1120"), "1120")));
  EXPECT_FALSE(client::shell::IsUpgradeDialogOpen());
  EXPECT_EQ(client::server::ReadRegDword(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Version", L"NextRemindTime", 0),
            5000u + 86400u);
}

}  // namespace
