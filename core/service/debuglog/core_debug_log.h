// CCoreDebugLog: the diagnostic log of the filtering core service, shared
// with the core client interface library and the configuration tool.
//
// It writes nothing unless the DWORD "LogLevel" under HKLM
// "Software\Brackwater\Logging\BkwCore" is nonzero; the value is kept in
// memory and read again after any write to that hive, so switching it takes
// effect at the next line, while a line with logging off costs no system call. A line is
//
//   "MM/DD/YYYY hh:mm:ss:mmm -- <tag>: <text> PROCESS_ID(<pid>) THREAD_ID(<tid>)"
//
// in local time, stored as UTF-8 with CR LF line ends, each line written with
// one write so that several processes can append to one file.
//
// Where the file lies: for a process running as root (the core service)
// "<common app data>/Brackwater/app-support/nrvbkwcoreDEBUG.log", created
// readable by root only because it can hold request heads and posted data.
// The log never creates that folder: while it is missing, lines are dropped.
// Any other process (the client library inside a user's program, the
// configuration tool) cannot append to root's file; it writes the same file
// name in its user's own state folder ("<state>/app-support", made private
// on first use).
//
// The file is kept under kCoreDebugLogLimit bytes: a line that takes it past
// the limit is followed by a line saying so, and the file is set aside as
// "<name>.old" (replacing the one set aside before) and started again, so
// the log never holds more than twice the limit. When it cannot be set
// aside, a last line says that logging stops, and later lines are dropped.
//
// Logging never reports a failure to its caller. Any thread may write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/logfile/append_file.h"

namespace core::service {

inline constexpr const wchar_t* kCoreLoggingKey = L"Software\\Brackwater\\Logging\\BkwCore";
inline constexpr const wchar_t* kCoreLogLevelValue = L"LogLevel";
inline constexpr const char* kCoreDebugLogName = "nrvbkwcoreDEBUG.log";
inline constexpr std::int64_t kCoreDebugLogLimit = 16ll << 20;

// True while the LogLevel value is nonzero (a missing key or value is 0).
bool IsCoreLogLevelSet();

// The log file of a process running as `uid` (see above).
std::filesystem::path CoreDebugLogPath(std::uint32_t uid);

class CCoreDebugLog {
 public:
  // Makes the process-wide log when there is none (opening its file at once
  // when logging is on) and returns it. The service calls it first thing at
  // its start; a program of its own (a tool, a test) calls it before it logs.
  static std::shared_ptr<CCoreDebugLog> Create();
  // The process-wide log; null before Create and after DestroyInstance, so a
  // line written then is dropped. Never makes one. Holding the pointer keeps
  // the log alive, so a line written while another thread destroys the
  // instance is still safe.
  static std::shared_ptr<CCoreDebugLog> Current();
  // Current(), or where there is none a log that drops every line: for
  // writers that log without looking. Never null; never makes the
  // process-wide log.
  static std::shared_ptr<CCoreDebugLog> CurrentOrDropping();
  // Closes the process-wide log's file and drops the log: a holder's later
  // lines are dropped, never written to a reopened file. The next Create
  // makes a new one.
  static void DestroyInstance();

  // A log on `file`, which is created readable by its owner only. With
  // `makeFolder` the file's folder is made (private to this process's user)
  // when a line is to be written; otherwise a missing folder drops lines.
  // `limitBytes` is the size past which the file is set aside (see above).
  explicit CCoreDebugLog(std::filesystem::path file, bool makeFolder = false,
                         std::int64_t limitBytes = kCoreDebugLogLimit);
  ~CCoreDebugLog();
  CCoreDebugLog(const CCoreDebugLog&) = delete;
  CCoreDebugLog& operator=(const CCoreDebugLog&) = delete;

  // Tag "Status", the text.
  void LogStatus(std::wstring_view text);
  // Tag "Status", the text, ". ", the detail and ". ".
  void LogStatusDetail(std::wstring_view text, std::wstring_view detail);
  // Tag "Error", the text, ". ", the code as eight lower-case hex digits, ".".
  void LogError(std::wstring_view text, DWORD code);
  // Tags "Warning" and "Fatal", the text (the configuration tool's levels).
  void LogWarning(std::wstring_view text);
  void LogFatal(std::wstring_view text);

  // One line with `tag`, when logging is on; opens the file first if needed.
  void WriteEntry(std::wstring_view tag, std::wstring_view text);
  // Opens the file for appending; false (the next line tries again) when it
  // cannot be opened.
  bool OpenLogFile();

  const std::filesystem::path& path() const { return m_path; }

  // Closes the file for good: later lines are dropped.
  void Close();

 private:
  bool OpenLocked();
  // Sets the full file aside and opens a new one; false (and the log
  // closed for good, with a last line) when it cannot.
  bool RotateLocked();

  const std::filesystem::path m_path;
  const bool m_makeFolder;
  const std::int64_t m_limit;
  std::mutex m_lock;  // makes each line's open, format and write one unit
  platform::AppendFile m_file;
  bool m_closed = false;  // under m_lock
};

}  // namespace core::service
