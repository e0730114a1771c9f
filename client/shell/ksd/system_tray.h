// The client's icon in the notification area: its icon kind and tip, notes
// shown as balloons (desktop notifications, through the toast bridge's
// road), the double click that opens the parent's console, and the right
// click's menu chosen by PlanTrayMenu, whose pick goes to the main window as
// a command. While a window has the tray-menu switch off, the mouse on the
// icon does nothing.
//
// Item hosts that open the menu without asking for it first show the menu
// the tray exported (StatusIcon::Export): the tray exports the menu of the
// moment when it is made, when its icon kind changes (every login, logout
// and switch of filtering), when the tray-menu switch changes, and when
// what the menu depends on has changed at a look every few seconds; no menu
// while the switch is off. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/shell/tray_menu_plan.h"
#include "platform/ui/gtk/status_icon.h"

namespace client::shell {

// The tray-menu switch: on from the tray's making; windows that must not be
// interrupted turn it off while they show.
void SetTrayMenuEnabled(bool enabled);
bool IsTrayMenuEnabled();

// How long the tray menu waits for a login under way, in milliseconds.
inline constexpr unsigned kTraySessionWaitMs = 10000;

// The tip's length limit, in characters, its terminator included.
inline constexpr std::size_t kTrayTipLimit = 128;

// How often the tray looks whether the exported menu still shows what it
// depends on, in milliseconds.
inline constexpr unsigned kTrayMenuCheckMs = 3000;

struct TrayHost {
  // What the right click's menu depends on, read at each click.
  std::function<TrayMenuFacts(bool controlAndShift)> facts;
  // The double click.
  std::function<void()> openAdmin;
  // A menu pick.
  std::function<void(UINT command)> command;
  // A balloon (title, text, time-out, icon value 0..4).
  std::function<void(const std::wstring&, const std::wstring&, int, int)> notify;
  // Before a login menu is made: a login that holds the session's mutex
  // ends first (up to a limit), so the menu shows its outcome.
  std::function<void()> releaseSessionMutex;
};

class CSystemTray {
 public:
  // Null without a display.
  static std::unique_ptr<CSystemTray> Create(int iconKind, const std::wstring& tip, TrayHost host);
  ~CSystemTray();
  CSystemTray(const CSystemTray&) = delete;
  CSystemTray& operator=(const CSystemTray&) = delete;

  void SetIconKind(int kind);
  int IconKind() const { return m_iconKind; }
  // Cut to 127 characters.
  void SetTooltip(const std::wstring& tip);
  // Icon values other than 1 to 4 show no icon; the title is cut to 63
  // characters and the text to 255.
  void ShowBalloon(const std::wstring& title, const std::wstring& text, int timeoutMs, int icon);

  // The mouse, as the icon reports it.
  void OnDoubleClick();
  void OnRightClick(bool control, bool shift);
  // Exports the menu of the moment unless the one exported shows it
  // already.
  void RefreshMenu();

  platform::ui::StatusIcon& Icon() { return *m_icon; }

 private:
  explicit CSystemTray(TrayHost host) : m_host(std::move(host)) {}
  // The bundle's menu as the plan makes it; null when the bundle has none.
  std::unique_ptr<platform::ui::TrayMenu> BuildMenu(const TrayMenuPlan& plan) const;
  void Chosen(unsigned command);

  TrayHost m_host;
  std::unique_ptr<platform::ui::StatusIcon> m_icon;
  int m_iconKind = 0;
  // What the exported menu was made from; none while none is exported.
  std::optional<TrayMenuFacts> m_exported;
  unsigned m_check = 0;  // the look every kTrayMenuCheckMs
};

// The host of the installed client: the session's and the installation's
// facts, the request queue, the main window's commands.
TrayHost InstalledTrayHost(std::function<bool()> saveLoginOn);

}  // namespace client::shell
