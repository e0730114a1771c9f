// The controls of a template window beyond those of builder_window.h (text,
// buttons, check buttons, focus and keys): combo boxes, progress bars, list
// views and calendars, found by their ids. Each answers false (or an empty value) for
// an unknown id or a control of another kind. Texts are plain text. User-
// interface thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gtk/builder_window.h"

struct _GtkWidget;

namespace platform::ui {

// Shows or hides one control; a hidden control stays hidden when the window
// is shown.
bool SetShown(BuilderWindow& window, const std::string& id, bool shown);
bool IsShown(const BuilderWindow& window, const std::string& id);
// Asks for the window's size in pixels.
bool ResizeWindow(BuilderWindow& window, int width, int height);

// The window's place on the screen.
struct WindowRectangle {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
};
WindowRectangle WindowRect(const BuilderWindow& window);

// Keeps the window above `owner` and centred over it; centred on the screen
// when `owner` is null.
bool SetOwnerWindow(BuilderWindow& window, const BuilderWindow* owner);
// Puts `child` into the container of that id (a box or a frame), filling
// it; the container takes its reference.
bool PutChild(BuilderWindow& window, const std::string& id, _GtkWidget* child);

// A text combo box (GtkComboBoxText): appends an entry; the selected index,
// -1 when none.
bool AddComboText(BuilderWindow& window, const std::string& id, const std::wstring& text);
int ComboIndex(const BuilderWindow& window, const std::string& id);
bool SetComboIndex(BuilderWindow& window, const std::string& id, int index);

// A progress bar: the filled part, 0 to 1, and the fill colour (0xBBGGRR,
// the Win32 COLORREF layout; a rounded bar of shared_controls.h takes it as
// its base colour). A rounded bar's striped mode is there too.
bool SetProgressFraction(BuilderWindow& window, const std::string& id, double fraction);
double ProgressFraction(const BuilderWindow& window, const std::string& id);
bool SetProgressColor(BuilderWindow& window, const std::string& id, unsigned colorRef);
// Keeps the window above every other window.
bool SetKeepAbove(BuilderWindow& window);

// A list view (GtkTreeView over a GtkListStore of text columns): replaces
// its rows (each row one text per column, missing texts empty); the
// selected row, nullopt when none; selects a row and scrolls it into view
// (nullopt clears the selection); the texts of a row.
bool SetListRows(BuilderWindow& window, const std::string& id, const std::vector<std::vector<std::wstring>>& rows);
std::optional<int> SelectedListRow(const BuilderWindow& window, const std::string& id);
bool SelectListRow(BuilderWindow& window, const std::string& id, std::optional<int> row);
std::vector<std::wstring> ListRowTexts(const BuilderWindow& window, const std::string& id, int row);
int ListRowCount(const BuilderWindow& window, const std::string& id);
// Runs `handler` whenever the selection changes (replacing none before).
bool OnListSelectionChanged(BuilderWindow& window, const std::string& id, std::function<void()> handler);

// A calendar (GtkCalendar): the shown date (year, month 1-12, day 1-31);
// `handler` runs when the reader picks a day.
struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
std::optional<CalendarDate> GetCalendarDate(const BuilderWindow& window, const std::string& id);
bool SetCalendarDate(BuilderWindow& window, const std::string& id, CalendarDate date);
bool OnCalendarDayPicked(BuilderWindow& window, const std::string& id, std::function<void()> handler);

// An image control shows the picture file scaled to `pixels` square (a
// small icon from a larger picture); false when it cannot be read.
bool SetImageFileAtSize(BuilderWindow& window, const std::string& id, const std::filesystem::path& file, int pixels);

}  // namespace platform::ui
