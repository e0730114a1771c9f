// The tip of the day: one of the bundle's tip pages (201 to 207, never 205)
// in a small window, a different one each start, until the member asks for
// no more. The page is shown by a view process (page_view.h). At most one
// tip window; user-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {
class BuilderWindow;
}

namespace client::shell {

inline constexpr int kTemplateTipOfTheDay = 159;

struct TipHost {
  // The member's own values under "Software\Brackwater" ("TipEnabled",
  // "TipIndex"), with their defaults when missing.
  std::function<unsigned(const wchar_t* name, unsigned defaultValue)> readDword;
  std::function<void(const wchar_t* name, unsigned value)> writeDword;
};
TipHost InstalledTipHost();

// The page shown for the stored values and the index stored for the next
// start; nullopt when the tips are off. An index outside 1 to 7 counts as 1.
struct TipChoice {
  int resource = 0;
  unsigned nextIndex = 0;
};
std::optional<TipChoice> ChooseTip(unsigned enabled, unsigned index);

// Shows the next tip unless a tip window is open or the tips are off.
void ShowTipOfTheDay(TipHost host = InstalledTipHost());
// Closes it as its close button does: the check box turns the tips off.
void CloseTipOfTheDay();
// Whether a tip window is open, and its check box ticked (tests).
bool IsTipOfTheDayOpen();
bool SetTipsOffChecked(bool checked);
// The page address of the open tip (tests); empty without one. Loaded once
// the view finished showing it.
std::string TipOfTheDayAddress();
bool TipOfTheDayLoaded();
// The open tip's window, for pictures (tests); null without one.
platform::ui::BuilderWindow* TipOfTheDayWindow();
// Whether the open tip shows the failure text in its page's place (tests).
bool TipOfTheDayShowsFailure();

}  // namespace client::shell
