// The usage-log viewer: the members' daily logs of a date range read into
// records, the activity report of the chosen member built from them and
// shown in an HTML view, saved and printed. Reading and building run on the
// user-interface thread with the progress window (progress_manager.h),
// whose cancel stops them; the viewer's own controls are off meanwhile.
// Logged texts reach the page only through the report's style sheet (or the
// escaped message page), so a logged address is shown as text. The page is
// shown, and printed, by a view process (page_view.h), as the member: a PDF
// is written with her rights, never the client's. One viewer in the
// process; user-interface thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/progress_manager.h"
#include "client/usagelog/log_viewer_records.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/remote_html_view.h"

namespace platform::xml {
class Document;
}

namespace client::shell {

inline constexpr int kTemplateLogViewer = 174;

struct LogViewerHost {
  // Deletes the logs older than the member's settings keep.
  std::function<void()> purgeOldLogs;
  // The daily log files, newest first; today's path when there is none.
  std::function<std::vector<std::filesystem::path>()> listLogFiles;
  std::function<std::wstring()> locale;
  std::function<std::wstring()> affiliateId;
  // Keeps the window's place at closing ("top left bottom right").
  std::function<void(const std::wstring& rect)> saveWindowRect;
  // Where to save the page; nullopt when the reader cancels.
  std::function<std::optional<std::filesystem::path>(const std::wstring& proposedName)> chooseSaveFile;
  ProgressHooks progress;
};
LogViewerHost InstalledLogViewerHost();

class CNewLogViewerDlg {
 public:
  // Made and shown, its report not read yet (Show does that); null without
  // the template or a display.
  static std::unique_ptr<CNewLogViewerDlg> Create(const std::wstring& user, bool allUsers, LogViewerHost host);
  ~CNewLogViewerDlg();

  // Reads the logs of the pickers' range and shows the report (the show
  // button). False when nothing was shown (cancelled, or bad dates).
  bool Show();
  // Builds and shows the report of the selected member from the records in
  // memory.
  bool Render();
  // Saves the page shown (the save button) where the reader chooses. The
  // view process writes the file, as the member: the client's group never
  // writes a path she named (the day's shared usage log among them).
  void Save();
  // `done` (may be empty) hears whether the file was written.
  void SaveTo(const std::filesystem::path& file, std::function<void(bool written)> done);
  // Prints the printed form of the report (the print button; nothing
  // without a report), the screen form coming back once printing ended.
  // With `pdf`, into that file without asking; `done` hears whether it was
  // written (false too when the view is not there).
  void Print();
  void PrintToPdf(const std::filesystem::path& pdf, std::function<void(bool)> done);

  void SetRange(platform::ui::CalendarDate begin, platform::ui::CalendarDate end);
  void Activate();
  // True while reading or building is on the stack; a close asked meanwhile
  // waits for it.
  bool IsBusy() const { return m_busy; }
  void CloseWhenDone() { m_closeWhenDone = true; }

  platform::ui::BuilderWindow& Window() { return *m_window; }
  CProgressManager& Progress() { return m_progress; }
  // The page last handed to the view, and whether the view finished
  // loading it.
  const std::string& Page() const { return m_page; }
  bool PageLoaded() const { return m_pageLoaded; }
  const client::usagelog::LogViewerRecords& Records() const { return m_records; }
  platform::ui::RemoteHtmlView& View() { return *m_view; }

 private:
  CNewLogViewerDlg(const std::wstring& user, bool allUsers, LogViewerHost host);
  bool Open();
  bool ReadFiles(std::int64_t begin, std::int64_t end);
  void RefillUsers();
  void SelectRowOf(const std::wstring& user);
  void OnSelectionChanged();
  void OnDayPicked(bool endPicker);
  void SetBusy(bool busy);
  void FreshProgress();
  void ShowPage(const std::wstring& html);
  void ShowMessage(const std::wstring& text);
  std::optional<std::wstring> Transform(int stylesheet) const;
  std::optional<std::int64_t> PickerTime(const char* id, bool endOfDay) const;
  std::wstring ModulePath() const;
  void OnLoaded();

  std::wstring m_user;
  bool m_allUsers = false;
  LogViewerHost m_host;
  std::wstring m_selectedUser;
  std::vector<std::filesystem::path> m_files;
  client::usagelog::LogViewerRecords m_records;
  std::unique_ptr<platform::xml::Document> m_document;
  bool m_suppressSelection = false;
  bool m_busy = false;
  bool m_closeWhenDone = false;
  std::unique_ptr<platform::ui::BuilderWindow> m_window;
  std::unique_ptr<platform::ui::RemoteHtmlView> m_view;
  CProgressManager m_progress;
  std::string m_page;
  bool m_pageLoaded = false;
  // Set while the printed form loads: what to do with it once loaded.
  std::function<void()> m_afterLoad;
};

// The process's one viewer: made and shown, or brought forward when open
// (its member and scope stay those of the first opening).
void ShowLogViewer(const std::wstring& user, bool allUsers, LogViewerHost host = InstalledLogViewerHost());
// Closes the viewer, if any.
void CloseLogViewer();
// The open viewer; null when none.
CNewLogViewerDlg* CurrentLogViewer();

}  // namespace client::shell
