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
#include "platform/logfile/append_file.h"

namespace common::log {

class DebugLogFile {
 public:
  // The process's log on DefaultPath(), made (and its file opened) by the
  // first call from any thread; never destroyed.
  static DebugLogFile& Instance();
  // "<common app data>/Brackwater/app-support/nrvLookwardDEBUG1.log". Its
  // folder is made by the diagnostic logger, never here.
  static std::filesystem::path DefaultPath();

  // A log on `file`, opened at once when possible.
  explicit DebugLogFile(std::filesystem::path file);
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

  const std::filesystem::path path_;
  std::mutex lock_;  // makes each line's open check, formatting and write one unit
  platform::AppendFile file_;
};

}  // namespace common::log
