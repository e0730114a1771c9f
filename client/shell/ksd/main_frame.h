// The client's main window: a fixed-size frame of class "RUV_Class" that
// holds the HTML view and carries out the tray menu's commands. Made hidden
// at start; shown with the start page or the parent's console on request;
// the close box only hides it (and gives the next showing a fresh view on
// the administration wizard page, logging the remembered user in again when
// nobody is logged in). A resume from sleep sets the client clock and, after
// a long sleep, logs the user out unless filtering is off. User-interface
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/shell/ksd/pc_app_view.h"
#include "client/shell/main_commands.h"
#include "platform/ui/gtk/frame_window.h"

namespace NrvBKWCore {
class IRegistryHandler;
}

namespace client::shell {

inline constexpr const char* kMainWindowClass = "RUV_Class";
inline constexpr int kMainWindowWidth = 850;
inline constexpr int kMainWindowHeight = 515;
// A resume this long after the last check logs the user out.
inline constexpr std::uint32_t kResumeLogoutSeconds = 60000;

// What the window reaches outside itself.
struct MainFrameHost {
  // The desktop's browser for a web address; false when not handed on.
  std::function<bool(const std::wstring& url)> openOutside;
  // Ends the client's loop with the code.
  std::function<void(int exitCode)> quit;
  std::function<NrvBKWCore::IRegistryHandler*()> registryHandler;
  std::function<std::uint32_t()> clientClock;
  std::function<void(std::uint32_t seconds)> setClientClock;
  std::function<bool()> isSocketFilterMode;
  // A balloon on the tray icon (title, text, time-out, icon value).
  std::function<void(const std::wstring&, const std::wstring&, int, int)> showBalloon;
  // The tray icon's tip.
  std::function<void(const std::wstring&)> setTrayTip;
  // The product name shown in the title and tip.
  std::function<std::wstring()> productName;
  // The current time in seconds (the system clock unless a test sets one).
  std::function<std::uint32_t()> now;
  // Starts the HTML view's process with its channel (ViewHost).
  platform::ui::ViewStart startView;
  // The program that process runs; empty: InstalledViewProgram().
  std::filesystem::path viewProgram;
};

class CMainFrame {
 public:
  // Made hidden; null without a display.
  static std::unique_ptr<CMainFrame> Create(MainFrameHost host);
  ~CMainFrame();

  // A command of main_commands.h; false for one the window does not know.
  bool RunCommand(UINT command);

  void ShowSplash();
  void OpenAdminConsole();
  void HideWindow();
  void OnClose();
  void RecreateView();
  void UpdateTitleAndTip();
  // The power manager's resume.
  void OnResume();
  // The window goes: no more view caching, and the close box only hides.
  void OnDestroy();

  platform::ui::FrameWindow& Window() { return *m_window; }
  // Null until the window was first shown.
  CPCAppView* View() { return m_view.get(); }

 private:
  explicit CMainFrame(MainFrameHost host);
  std::unique_ptr<CPCAppView> MakeView();
  void ForcedReport();
  void TestBalloons();
  void ToggleRoaming();
  void OpenPortalPage(UINT command);
  void ClockBox();
  void DumpProtocols();
  void ResyncClock();
  void CheckLogoutOnResume();
  std::uint32_t Now() const;

  MainFrameHost m_host;
  std::unique_ptr<platform::ui::FrameWindow> m_window;
  std::unique_ptr<CPCAppView> m_view;
  std::wstring m_appliedBrand;
  bool m_closing = false;
  std::uint32_t m_lastClockResync = 0;
  std::uint32_t m_lastLogoutCheck = 0;
  unsigned m_balloonTimer = 0;
};

// The view's host for the installed client: the current bundle, the
// product's hosts, the start page's facts.
ViewHost InstalledViewHost(const MainFrameHost& frame);

}  // namespace client::shell
