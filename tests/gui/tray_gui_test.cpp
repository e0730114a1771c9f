// The tray icon on a virtual display. With trayer as the tray host (an
// XEmbed tray): it embeds, a double click opens the parent's console, a
// right click with Ctrl and Shift held shows the support menu, and when the
// tray host is killed and started again the icon comes back. Under a
// StatusNotifierItem host (the tests' own, kssnihost, on the test's session
// bus): the icon is an item with the kind's picture and the tip as its
// title, its D-Bus menu is the member's menu of the moment and a click on
// an item is the main window's command; the XEmbed icon stays away until
// the item host goes. A host that never asks before it shows the menu reads
// the menu of the moment, whose separators always separate something; the
// tips name items of the member's menu as the installed tray exports it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/main_commands.h"
#include "platform/resources/resource_module.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "tests/gui/testing/gui_test_helpers.h"
#include "tests/gui/testing/item_host.h"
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
  // The support menu without its last two items (no testing switch): the
  // summary report's testing tools go, Exit stays.
  const std::string items = tray->Icon().ShownMenu()->Describe();
  EXPECT_NE(items.find("32804 Clock"), std::string::npos) << items;
  EXPECT_NE(items.find("32811 Exit"), std::string::npos) << items;
  EXPECT_EQ(items.find("32838"), std::string::npos) << items;
  EXPECT_EQ(items.find("32841"), std::string::npos) << items;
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

// The member's menu as the installed tray plans it, with the bundle's
// labels, and the commands its picks send.
client::shell::TrayHost MemberTrayHost(std::vector<UINT>& commands) {
  client::shell::TrayHost trayHost;
  trayHost.facts = [](bool controlAndShift) {
    client::shell::TrayMenuFacts facts;
    facts.loggedIn = true;
    facts.controlAndShift = controlAndShift;
    facts.shortUserName = L"ella";
    facts.logoutLabel = L"Log out ";
    facts.logViewLabel = L"Activity log";
    facts.roamingText = L"Allow User Roaming";
    return facts;
  };
  trayHost.command = [&commands](UINT command) { commands.push_back(command); };
  return trayHost;
}

// A question to the item host, asked beside the loop (the item answers on
// it); its output.
std::string AskItemHost(const guitest::ItemHost& host, const std::string& question) {
  std::string out;
  guitest::WhileLooping([&] { out = guitest::Output(host.Question(question) + " 2>&1"); });
  return out;
}

TEST_F(TrayGuiTest, UnderAnItemHostTheIconIsAnItemWithTheMembersMenu) {
  TrayHost tray;
  tray.Start();
  guitest::ItemHost host(KS_SNI_HOST_PROGRAM);
  ASSERT_TRUE(host.Start());
  std::vector<UINT> commands;
  auto icon = CSystemTray::Create(kIconKindFiltering, L"Kinshield", MemberTrayHost(commands));
  ASSERT_NE(icon, nullptr);
  std::optional<std::string> registered;
  guitest::WhileLooping([&] { registered = host.WaitFor("registered "); });
  ASSERT_TRUE(registered.has_value()) << "the item never registered";
  ASSERT_TRUE(PumpFor([&] { return icon->Icon().IsHostedAsItem(); }));

  // The kind's picture by name in the bundle's icon folder, the tip as the
  // item's title; a new kind and tip reach the host.
  auto props = guitest::ItemHost::ParseProps(AskItemHost(host, "props"));
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["IconName"], "130");
  EXPECT_EQ(fs::path(props["IconThemePath"]), IconFileForKind(kIconKindFiltering).parent_path());
  EXPECT_EQ(props["Title"], "Kinshield");
  icon->SetIconKind(kIconKindLoggedOut);
  icon->SetTooltip(L"Brackwater Kinshield");
  props = guitest::ItemHost::ParseProps(AskItemHost(host, "props"));
  EXPECT_EQ(props["IconName"], "133");
  EXPECT_EQ(props["Title"], "Brackwater Kinshield");

  // The menu is planned when the host is about to show it: the member's,
  // with the parent's block commands.
  const std::string menu = AskItemHost(host, "menu");
  for (const char* label : {"Log out ella", "More time...", "Block a site...", "Block a word...",
                            "Block a program...", "Activity log", "Allow User Roaming", "Help and support"}) {
    EXPECT_NE(menu.find(std::string("\t") + label + "\n"), std::string::npos) << label << "\n" << menu;
  }
  EXPECT_EQ(menu.find("Log out and forget me"), std::string::npos) << "no remembered login: " << menu;
  EXPECT_EQ(menu.find("Switch filtering off"), std::string::npos) << "the disable item is not available";
  const std::string clicked = AskItemHost(host, "click 'Block a site...'");
  EXPECT_EQ(clicked.rfind("clicked ", 0), 0u) << clicked;
  EXPECT_TRUE(PumpFor([&] { return !commands.empty(); }));
  EXPECT_EQ(commands, std::vector<UINT>{client::shell::kCmdBlockSite});

  // Ctrl and Shift held while the host asks: the support menu.
  WhileLooping("xdotool keydown ctrl keydown shift");
  const std::string support = AskItemHost(host, "menu");
  WhileLooping("xdotool keyup shift keyup ctrl");
  EXPECT_NE(support.find("\tClock\n"), std::string::npos) << support;
  EXPECT_EQ(support.find("Block a site"), std::string::npos) << support;

  // The tray menu switch off (a window that must not be interrupted): the
  // host gets an empty menu.
  client::shell::SetTrayMenuEnabled(false);
  EXPECT_EQ(AskItemHost(host, "menu"), "");
  client::shell::SetTrayMenuEnabled(true);

  // While an item host has it, the XEmbed icon stays out of trayer; once
  // the host goes, it comes in.
  EXPECT_FALSE(icon->Icon().IsEmbedded());
  host.Stop();
  ASSERT_TRUE(PumpFor([&] { return icon->Icon().IsEmbedded(); }));
  EXPECT_FALSE(icon->Icon().IsHostedAsItem());
  // There it shows the same menu, and its picture.
  const std::string centre = SettledCentre(*icon);
  WhileLooping("xdotool mousemove --sync " + centre + " click 3");
  ASSERT_TRUE(PumpFor([&] { return icon->Icon().ShownMenuXid() != 0; }));
  const std::string items = icon->Icon().ShownMenu()->Describe();
  EXPECT_NE(items.find("32808 Block a site..."), std::string::npos) << items;
  PumpForMs(300);
  EXPECT_TRUE(icon->Icon().SaveMenuScreenshot(ShotsFolder() / "tray-member-menu.png"));
  WhileLooping("xdotool key Escape");

  // An item host that comes back takes the icon again, and the XEmbed icon
  // leaves the tray.
  ASSERT_TRUE(host.Start());
  guitest::WhileLooping([&] { registered = host.WaitFor("registered "); });
  ASSERT_TRUE(registered.has_value()) << "the item did not register again";
  EXPECT_TRUE(PumpFor([&] { return icon->Icon().IsHostedAsItem() && !icon->Icon().IsEmbedded(); }));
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
    steps.clear();  // the menu exported at the making never waits either
    tray->OnRightClick(c.controlAndShift, c.controlAndShift);
    EXPECT_EQ(steps, c.steps);
  }
}

// Waits beside the loop for the item host to take an item.
bool ItemRegistered(guitest::ItemHost& host) {
  std::optional<std::string> registered;
  guitest::WhileLooping([&] { registered = host.WaitFor("registered "); });
  return registered.has_value();
}

// The menu's labels as the item host reads it without asking first: one a
// line, "-" for a separator.
std::vector<std::string> LayoutLabels(const guitest::ItemHost& host) {
  std::vector<std::string> labels;
  std::string layout = AskItemHost(host, "layout");
  std::size_t start = 0;
  while (start < layout.size()) {
    std::size_t end = layout.find('\n', start);
    if (end == std::string::npos) end = layout.size();
    const std::string line = layout.substr(start, end - start);
    if (const std::size_t tab = line.find('\t'); tab != std::string::npos) {
      labels.push_back(line.substr(tab + 1));
    }
    start = end + 1;
  }
  return labels;
}

std::string Joined(const std::vector<std::string>& labels) {
  std::string text;
  for (const std::string& label : labels) text += label + "|";
  return text;
}

bool Shows(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Waits until the exported menu satisfies `wanted`; its last reading.
std::vector<std::string> LayoutOnce(const guitest::ItemHost& host,
                                    const std::function<bool(const std::vector<std::string>&)>& wanted) {
  std::vector<std::string> labels;
  const auto until = std::chrono::steady_clock::now() + guitest::kLimit;
  do {
    labels = LayoutLabels(host);
  } while (!wanted(labels) && std::chrono::steady_clock::now() < until);
  return labels;
}

// Separators only between items: none first, none last, never two in a row.
bool SeparatorsSeparate(const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != "-") continue;
    if (i == 0 || i + 1 == labels.size() || labels[i - 1] == "-") return false;
  }
  return true;
}

// An item host that never sends "about to show" (it reads the layout the
// item exported) shows the menu of the moment: nobody logged in, a member,
// the parent, filtering switched off, a fact that changes without any
// event, and the tray-menu switch.
TEST_F(TrayGuiTest, AHostThatNeverAsksShowsTheMenuOfTheMoment) {
  guitest::ItemHost host(KS_SNI_HOST_PROGRAM);
  ASSERT_TRUE(host.Start());
  client::shell::TrayMenuFacts now;
  now.logoutLabel = L"Log out ";
  now.logViewLabel = L"Activity log";
  now.logViewSupportLabel = L"Activity log (support)";
  now.roamingText = L"Allow User Roaming";
  client::shell::TrayHost trayHost;
  trayHost.facts = [&now](bool controlAndShift) {
    client::shell::TrayMenuFacts facts = now;
    facts.controlAndShift = controlAndShift;
    return facts;
  };
  auto icon = CSystemTray::Create(kIconKindLoggedOut, L"Kinshield", trayHost);
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(ItemRegistered(host)) << "the item never registered";

  // Nobody logged in: the login menu is there before anyone asked.
  std::vector<std::string> labels = LayoutOnce(host, [](const auto& l) { return Shows(l, "Log in"); });
  EXPECT_TRUE(Shows(labels, "Open Kinshield")) << Joined(labels);
  EXPECT_TRUE(Shows(labels, "Log in")) << Joined(labels);
  EXPECT_FALSE(Shows(labels, "Switch filtering off...")) << Joined(labels);
  EXPECT_TRUE(SeparatorsSeparate(labels)) << Joined(labels);

  const struct {
    const char* what;
    bool loggedIn, supportCodeMissing, logViewAllowed, saveLoginOn, disableItemAvailable, filteringOff;
    int kind;
    std::vector<std::string> shown;
    std::vector<std::string> gone;
  } states[] = {
      {"a member on an installation without support switches", true, true, false, false, false, false,
       kIconKindFiltering, {"Log out ella", "More time...", "Block a program...", "Help and support"},
       {"Log in", "Activity log", "Activity log (support)", "Allow User Roaming", "Log out and forget me"}},
      {"the parent, who sees the log and may switch filtering off", true, false, true, true, true, false,
       kIconKindFiltering, {"Log out ella", "Log out and forget me", "Activity log", "Allow User Roaming",
                            "Switch filtering off..."}, {"Log in"}},
      {"filtering switched off", true, false, true, true, true, true, kIconKindFilteringOff,
       {"Switch filtering on", "Open Kinshield"}, {"Log out ella", "Block a site..."}},
      {"logged out again", false, false, true, true, true, false, kIconKindLoggedOut,
       {"Log in", "Switch filtering off..."}, {"Log out ella"}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    now.loggedIn = state.loggedIn;
    now.shortUserName = state.loggedIn ? L"ella" : L"";
    now.supportCodeMissing = state.supportCodeMissing;
    now.logViewAllowed = state.logViewAllowed;
    now.saveLoginOn = state.saveLoginOn;
    now.disableItemAvailable = state.disableItemAvailable;
    now.filteringOff = state.filteringOff;
    // As UIServices::ShowFilterState tells the tray of a new state.
    icon->SetIconKind(state.kind);
    labels = LayoutOnce(host, [&](const auto& l) { return Shows(l, state.shown.front()); });
    for (const std::string& label : state.shown) EXPECT_TRUE(Shows(labels, label)) << label << ": " << Joined(labels);
    for (const std::string& label : state.gone) EXPECT_FALSE(Shows(labels, label)) << label << ": " << Joined(labels);
    EXPECT_TRUE(SeparatorsSeparate(labels)) << Joined(labels);
  }

  // What the menu shows changes with nothing to tell the tray (another
  // program turned roaming off): the tray's own look brings it.
  now.loggedIn = true;
  now.shortUserName = L"ella";
  icon->SetIconKind(kIconKindFiltering);
  labels = LayoutOnce(host, [](const auto& l) { return Shows(l, "Allow User Roaming"); });
  ASSERT_TRUE(Shows(labels, "Allow User Roaming")) << Joined(labels);
  now.roamingText = L"Prevent User Roaming";
  labels = LayoutOnce(host, [](const auto& l) { return Shows(l, "Prevent User Roaming"); });
  EXPECT_TRUE(Shows(labels, "Prevent User Roaming")) << Joined(labels);

  // A window that must not be interrupted: no menu until it is gone.
  client::shell::SetTrayMenuEnabled(false);
  EXPECT_TRUE(LayoutLabels(host).empty());
  client::shell::SetTrayMenuEnabled(true);
  labels = LayoutLabels(host);
  EXPECT_TRUE(Shows(labels, "Log out ella")) << Joined(labels);
}

// The tips send the member to items of the tray's menu by their labels:
// each is on the member's menu as the installed tray shows it (the
// bundle's labels, an installation without support switches, a member
// whose parent lets her see her log), in either edition.
TEST_F(TrayGuiTest, TheTipsNameItemsOfTheMenuTheTrayShows) {
  guitest::ItemHost host(KS_SNI_HOST_PROGRAM);
  ASSERT_TRUE(host.Start());
  const client::shell::TrayHost installed = client::shell::InstalledTrayHost([] { return false; });
  bool esr = false;
  client::shell::TrayHost trayHost = installed;
  trayHost.facts = [&installed, &esr](bool controlAndShift) {
    client::shell::TrayMenuFacts facts = installed.facts(controlAndShift);
    EXPECT_TRUE(facts.supportCodeMissing) << "the test's installation has support switches";
    facts.esr = esr;
    facts.loggedIn = true;
    facts.logViewAllowed = true;
    facts.shortUserName = L"ella";
    return facts;
  };
  auto icon = CSystemTray::Create(kIconKindFiltering, L"Kinshield", trayHost);
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(ItemRegistered(host)) << "the item never registered";

  const auto module = platform::resources::CurrentModule();
  ASSERT_NE(module, nullptr);
  for (const bool edition : {false, true}) {
    SCOPED_TRACE(edition ? "the other edition" : "the standard edition");
    esr = edition;
    icon->RefreshMenu();
    const std::vector<std::string> labels =
        LayoutOnce(host, [](const auto& l) { return Shows(l, "Log out ella"); });
    ASSERT_TRUE(Shows(labels, "Log out ella")) << Joined(labels);
    int named = 0;
    for (int tip = 201; tip <= 207; ++tip) {
      const auto page = module->LoadBytes(platform::resources::kTypeHtml, tip);
      if (!page) continue;
      if (page->find("tray menu") != std::string::npos) ADD_FAILURE() << tip << " names a menu by another name";
      const std::regex bold("<b>([^<]*)</b>");
      for (std::sregex_iterator it(page->begin(), page->end(), bold), end; it != end; ++it) {
        ++named;
        EXPECT_TRUE(Shows(labels, (*it)[1])) << tip << ": " << (*it)[1] << " not in " << Joined(labels);
      }
    }
    EXPECT_GE(named, 5);
  }
}

}  // namespace
