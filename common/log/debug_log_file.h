// The client's always-on debug log: one-line status, warning, error and
// fatal notes in a fixed file, in the same line form as the core service's
// debug log:
//
//   "MM/DD/YYYY hh:mm:ss:mmm -- <level>: <text> PROCESS_ID(<pid>) THREAD_ID(<tid>)"
//
// in local time, stored as UTF-8 with CR LF line ends. Any thread of any
// process may write; each line reaches the file whole. Nothing is reported to
// callers: a line that cannot be written is dropped, and a file that could
// not be opened is tried again at the next line.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/folders/log_folder.h"
#include "platform/logfile/append_file.h"

namespace common::log {

class DebugLogFile {
 public:
  // The process's log at DefaultLocation(), made (and its file opened) by the
  // first call from any thread; never destroyed.
  static DebugLogFile& Instance();
  // "nrvLookwardDEBUG1.log" in the data folder's "app-support" for a
  // process of root's (that folder is made by the diagnostic logger or the
  // install, never here), else in the user's own state folder
  // (platform/folders/log_folder.h).
  static platform::folders::LogLocation DefaultLocation();
  // DefaultLocation().file.
  static std::filesystem::path DefaultPath();

  // A log on `file`, opened at once when possible. With `makePrivateFolder`
  // the file's folder is made private to this process's user first (at every
  // try to open).
  explicit DebugLogFile(std::filesystem::path file, bool makePrivateFolder = false);
  DebugLogFile(const DebugLogFile&) = delete;
  DebugLogFile& operator=(const DebugLogFile&) = delete;

  // Level "Status", the text.
  void Status(std::wstring_view text);
  // Level "Status", the text, ". ", the detail and ". ".
  void StatusDetail(std::wstring_view text, std::wstring_view detail);
  // Level "Warning", the text.
  void Warning(std::wstring_view text);
  // Level "Error", the text followed by ". ", the code as eight lower-case
  // hexadecimal digits, and ".".
  void Error(std::wstring_view text, DWORD code);
  // Level "Fatal", the text.
  void Fatal(std::wstring_view text);

 private:
  void WriteLine(const wchar_t* level, std::wstring_view text);
  bool OpenLocked();

  const std::filesystem::path m_path;
  const bool m_makePrivateFolder;
  std::mutex m_lock;  // makes each line's open check, formatting and write one unit
  platform::AppendFile m_file;
};

}  // namespace common::log
