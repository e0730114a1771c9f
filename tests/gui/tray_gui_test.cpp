// The tray icon on a virtual display with trayer as the tray host: it
// embeds, a double click opens the parent's console, a right click with
// Ctrl and Shift held shows the support menu, and when the tray host is
// killed and started again the icon comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/main_commands.h"
#include "platform/resources/resource_module.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/testkit/test_root.h"

// Xlib last: its macros (None, Bool, Status) would rename the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using guitest::PumpFor;
using guitest::ShotsFolder;
using client::shell::CSystemTray;
using platform::ui::UiDispatcher;

// trayer, the XEmbed tray host, as a child of the test.
class TrayHost {
 public:
  void Start() {
    m_pid = fork();
    if (m_pid == 0) {
      execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--transparent", "false", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  ~TrayHost() { Kill(); }

 private:
  pid_t m_pid = -1;
};

class TrayGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
    guitest::UseBundle(KS_RESOURCE_MODULES_DIR);
  }
  static void TearDownTestSuite() {
    guitest::StopDispatcher(s_dispatcher);
  }

  // Turns the loop for `ms` (the icon's place settles in the tray).
  static void PumpForMs(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpFor([&] { return std::chrono::steady_clock::now() > until; });
  }
  static void WhileLooping(const std::string& command) {
    guitest::WhileLooping([&] { EXPECT_EQ(std::system(command.c_str()), 0) << command; });
  }
  // The icon's centre once its place stops changing.
  static std::string SettledCentre(CSystemTray& tray) {
    int x = 0, y = 0, w = 0, h = 0;
    std::string last;
    int same = 0;
    auto next = std::chrono::steady_clock::now();
    PumpFor([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (!tray.Icon().Geometry(&x, &y, &w, &h)) return false;
      const std::string now = std::to_string(x + w / 2) + " " + std::to_string(y + h / 2);
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 6;
    });
    return last;
  }

  static UiDispatcher* s_dispatcher;
};
UiDispatcher* TrayGuiTest::s_dispatcher = nullptr;

TEST_F(TrayGuiTest, TheIconAnswersTheMouseAndComesBackWithItsHost) {
  TrayHost host;
  host.Start();
  int admins = 0;
  client::shell::TrayHost trayHost;
  trayHost.facts = [](bool controlAndShift) {
    client::shell::TrayMenuFacts facts;
    facts.loggedIn = true;
    facts.controlAndShift = controlAndShift;
    return facts;
  };
  trayHost.openAdmin = [&admins] { ++admins; };
  auto tray = CSystemTray::Create(kIconKindFiltering, L"Kinshield", trayHost);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(PumpFor([&] { return tray->Icon().IsEmbedded(); }));
  EXPECT_EQ(tray->Icon().Tooltip(), L"Kinshield");

  const std::string centre = SettledCentre(*tray);
  WhileLooping("xdotool mousemove --sync " + centre + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(PumpFor([&] { return admins == 1; }));

  // With the switch off, the icon does nothing.
  client::shell::SetTrayMenuEnabled(false);
  WhileLooping("xdotool mousemove --sync " + centre + " click --repeat 2 --delay 80 1");
  PumpForMs(300);
  EXPECT_EQ(admins, 1);
  client::shell::SetTrayMenuEnabled(true);

  // The menus come from the bundle.
  const auto menus = platform::resources::CurrentModule()->LoadBytes(platform::resources::kTypeMenu, 130);
  ASSERT_TRUE(menus.has_value());
  ASSERT_NE(platform::ui::TrayMenu::Create(*menus, "menu3"), nullptr);
  WhileLooping("xdotool mousemove --sync " + centre +
               " keydown ctrl keydown shift click 3 keyup shift keyup ctrl");
  ASSERT_TRUE(PumpFor([&] { return tray->Icon().ShownMenu() != nullptr; }));
  // The support menu without its last two items (no testing switch).
  const std::string items = tray->Icon().ShownMenu()->Describe();
  EXPECT_NE(items.find("32804 Clock"), std::string::npos) << items;
  EXPECT_EQ(items.find("32811"), std::string::npos) << items;
  EXPECT_EQ(items.find("32838"), std::string::npos) << items;
  PumpFor([&] { return tray->Icon().ShownMenuXid() != 0; });
  PumpForMs(300);
  EXPECT_TRUE(tray->Icon().SaveMenuScreenshot(ShotsFolder() / "tray-support-menu.png"));
  WhileLooping("xdotool key Escape");

  // The tray host goes and comes back: the icon embeds again by itself.
  host.Kill();
  ASSERT_TRUE(PumpFor([&] { return !tray->Icon().IsEmbedded(); }));
  host.Start();
  EXPECT_TRUE(PumpFor([&] { return tray->Icon().IsEmbedded(); }));
}

// The tray host may end at any moment; GTK may then unmap the icon's
// window, set its properties or destroy it after the server destroyed it
// with its host. Those errors end nothing; any other error (a query on the
// window that is gone) still reaches GDK, whose traps keep reporting it.
TEST_F(TrayGuiTest, AWindowGoneWithItsHostEndsNothing) {
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A window made and destroyed on a connection of its own, as a tray host
  // that ended leaves its windows.
  Display* host = XOpenDisplay(nullptr);
  ASSERT_NE(host, nullptr);
  const Window gone = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 10, 10, 0, 0, 0);
  XSync(host, False);
  XDestroyWindow(host, gone);
  XCloseDisplay(host);

  const unsigned char name[] = "ksd";
  XUnmapWindow(x, gone);
  XChangeProperty(x, gone, XA_WM_NAME, XA_STRING, 8, PropModeReplace, name, 3);
  XDestroyWindow(x, gone);
  XSync(x, False);  // without the handler GDK ends the process here

  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes;
  EXPECT_EQ(XGetWindowAttributes(x, gone, &attributes), 0);
  EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow);
}

// A login menu waits for a login under way to let the session's mutex go,
// and only then reads whether someone is logged in; the support menu and
// the menu of switched-off filtering do not wait.
TEST_F(TrayGuiTest, ALoginMenuIsPlannedAfterTheSessionMutexIsReleased) {
  struct Case {
    bool filteringOff;
    bool controlAndShift;
    std::string steps;
  };
  const Case cases[] = {
      {false, false, "facts release facts "},
      {true, false, "facts "},
      {false, true, "facts "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    std::string steps;
    client::shell::TrayHost trayHost;
    trayHost.facts = [&](bool controlAndShift) {
      steps += "facts ";
      client::shell::TrayMenuFacts facts;
      facts.filteringOff = c.filteringOff;
      facts.controlAndShift = controlAndShift;
      return facts;
    };
    trayHost.releaseSessionMutex = [&] { steps += "release "; };
    auto tray = CSystemTray::Create(kIconKindFiltering, L"Kinshield", trayHost);
    ASSERT_NE(tray, nullptr);
    tray->OnRightClick(c.controlAndShift, c.controlAndShift);
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
