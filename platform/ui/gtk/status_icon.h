// The client's icon on the desktop: a StatusNotifierItem on the session
// bus (libayatana-appindicator), its menu a D-Bus menu that the desktop's
// item host shows, as GNOME (with its AppIndicator extension), KDE, Xfce,
// Cinnamon and MATE show today's tray icons; and, where no item host runs,
// an icon in an XEmbed system tray (a panel's notification area, trayer),
// with its tip, a double click, a right click with the modifier keys held
// and a menu popped up at it. The two never show at once: the XEmbed icon
// stands in only while no host has taken the item, and either comes back
// by itself when its host restarts. A desktop with neither shows nothing.
//
// The menu is the owner's at every showing: a right click on the XEmbed
// icon, or the host's "about to show" for the item, asks `rightClick` (with
// Ctrl and Shift as the keyboard holds them), whose Popup puts the menu
// where the desktop shows it. Hosts that open the item's menu without
// asking first show the menu the owner exported last (Export), which the
// owner keeps current. User-interface thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ui {

struct StatusIconHandlers {
  // A left double click on the XEmbed icon (item hosts open the menu
  // instead; its default item is the item's secondary activation).
  std::function<void()> doubleClick;
  // The right button released, with Ctrl and Shift as held.
  std::function<void(bool control, bool shift)> rightClick;
};

// A menu as a GtkBuilder template: the menus are GtkMenu objects, their
// items GtkMenuItem objects whose ids end in "_" and the command number
// ("m1_32776": ids are unique in a template, commands repeat in menus).
class TrayMenu {
 public:
  // The menu `menuId` of the template; null when it cannot be built.
  static std::unique_ptr<TrayMenu> Create(std::string_view templateXml, const std::string& menuId);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  bool Remove(unsigned command);
  // Removes the last item (separators count); false when empty.
  bool RemoveLast();
  bool Relabel(unsigned command, const std::wstring& label);
  // Shows the item as the default (bold; the item host's middle click).
  bool SetDefault(unsigned command);
  // Takes out the separators that no longer separate anything once items
  // went: at the start, at the end, and right after another.
  void TidySeparators();
  // The items' commands and labels in order ("-" for a separator), one a
  // line: "32771 Open".
  std::string Describe() const;

  struct Impl;

 private:
  friend class StatusIcon;
  explicit TrayMenu(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

class StatusIcon {
 public:
  // Shown at once; null without a display.
  static std::unique_ptr<StatusIcon> Create(const std::filesystem::path& image, const std::wstring& tip,
                                            StatusIconHandlers handlers);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // The picture file; an item host is given its folder and name.
  void SetImage(const std::filesystem::path& image);
  // The XEmbed icon's tip and the item's title (which hosts show as its
  // tip).
  void SetTooltip(const std::wstring& tip);
  std::wstring Tooltip() const;
  void SetVisible(bool visible);
  // The XEmbed icon sits in a tray.
  bool IsEmbedded() const;
  // An item host has taken the icon (the XEmbed icon then stays away).
  bool IsHostedAsItem() const;
  // Where the icon is on the screen; false while not embedded.
  bool Geometry(int* x, int* y, int* width, int* height) const;

  // Pops `menu` up at the XEmbed icon, or gives its items to the item
  // host that asked for them (the icon keeps it until the next one);
  // `chosen` runs with the command of the item picked.
  void Popup(std::unique_ptr<TrayMenu> menu, std::function<void(unsigned command)> chosen);
  // The item's menu from now on, as a host reads it without asking (null:
  // no items). A menu with the items, labels and default of the one there
  // already changes nothing, so hosts are told of real changes only.
  void Export(std::unique_ptr<TrayMenu> menu, std::function<void(unsigned command)> chosen);
  // The menu shown, or null.
  TrayMenu* ShownMenu() const;
  // The X window id of the menu shown (0 when none), for screenshots.
  unsigned long ShownMenuXid() const;
  bool SaveMenuScreenshot(const std::filesystem::path& png) const;

  struct Impl;

 private:
  explicit StatusIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::ui
