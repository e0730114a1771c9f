// Which of the seven tray menus a right click shows, and how it is changed
// before it shows: by edition, by the member's state, by the support
// switches and by Ctrl+Shift held (the support menu).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace client::shell {

inline constexpr int kTrayMenuResource = 130;
inline constexpr int kStringLogoutLabel = 760;
inline constexpr int kStringLogViewSupport = 770;
inline constexpr int kStringLogView = 771;
// Characters of the user name in the log-out item.
inline constexpr std::size_t kTrayUserNameLength = 30;

struct TrayMenuFacts {
  bool esr = false;
  bool filteringOff = false;
  bool controlAndShift = false;
  bool loggedIn = false;
  // HKLM "Software\Brackwater\Testing" is "TOVEX".
  bool testingEnabled = false;
  bool disableItemAvailable = false;
  bool saveLoginOn = false;
  bool supportCodeMissing = false;
  bool logViewAllowed = false;
  // Already cut to kTrayUserNameLength (with "...").
  std::wstring shortUserName;
  std::wstring roamingText;
  // Strings 760, 770, 771.
  std::wstring logoutLabel;
  std::wstring logViewSupportLabel;
  std::wstring logViewLabel;

  bool operator==(const TrayMenuFacts&) const = default;
};

struct TrayMenuPlan {
  int position = 0;
  // Items removed from the end first, then the listed commands.
  int removeLast = 0;
  std::vector<UINT> remove;
  std::vector<std::pair<UINT, std::wstring>> relabel;
  UINT defaultItem = 0;
  // The session's lock is handed back before the menu shows (the login
  // menus).
  bool releaseSessionLock = false;
};

TrayMenuPlan PlanTrayMenu(const TrayMenuFacts& facts);

}  // namespace client::shell
