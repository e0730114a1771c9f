// The notice shown while an automatic update runs: a moving bar, above
// every window, for two minutes; the tray menu is off while it is shown.
// At most one; user-interface thread only.
#pragma once

#include <functional>

namespace client::shell {

inline constexpr int kTemplateAutoUpdateProgress = 922;
inline constexpr unsigned kAutoUpdateNoticeMs = 120000;

struct AutoUpdateNoticeHost {
  // The tray menu's switch (off while the notice is shown).
  std::function<void(bool enabled)> setTrayMenuEnabled;
  unsigned lifetimeMs = kAutoUpdateNoticeMs;
};

// Shows the notice unless it is shown already.
void ShowAutoUpdateProgress(AutoUpdateNoticeHost host);
bool IsAutoUpdateProgressOpen();
// Closes it as its time-out does (the member's close does the same).
void CloseAutoUpdateProgress();

}  // namespace client::shell
