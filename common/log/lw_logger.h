// The client's main diagnostic log: a UTF-16 text file "<name>.log" whose
// lines carry a time stamp, the process and thread ids and a level name
// (log_line.h). The file lies in the data folder's "app-support" for a
// process of root's, else in the user's own state folder
// (platform/folders/log_folder.h).
//
// Which levels are written, and whether lines also go to the debugger output,
// is read from HKLM "Software\Brackwater\Logging\<name>" (logger_settings.h)
// at Open and again after every change under "Software\Brackwater", through a
// registry monitor thread, so a change takes effect while the program runs.
//
// Any thread may log at any time, also while another opens or closes the log;
// every line reaches the file whole in one write, so lines of threads and
// processes logging at once never mix. A disabled level costs one mask test.
// A log larger than 10 MiB is set aside (log_rotation.h) and started anew:
// at Open, and while open as soon as the lines written take it past 10 MiB.
// A rotation while open keeps the kKeptRotatedLogs newest set-aside copies
// and removes older ones, saying so in the fresh log, so a busy log takes a
// bounded room on disk.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/log/log_file.h"
#include "common/log/log_line.h"
#include "common/log/logger_settings.h"
#include "common/log/reg_monitor.h"
#include "platform/base/win_types.h"
#include "platform/folders/log_folder.h"
#include "platform/text/wformat.h"

namespace common::log {

// The name the client opens its log with.
inline constexpr wchar_t kClientLogName[] = L"ksd";
// A log larger than this is set aside.
inline constexpr ULONGLONG kRotateBytes = 0xA00000;
// Set-aside copies kept by a rotation while the log is open.
inline constexpr std::size_t kKeptRotatedLogs = 8;
// A message text of this many characters or more is not written (Log and
// DebugPrint return false); everything shorter is written whole.
inline constexpr std::size_t kMaxMessageChars = std::size_t{1} << 22;

class LWLogger : public IRegMonCallback {
 public:
  // Closed, mask 8, no debugger output.
  LWLogger();
  // Closes the log and stops its monitor.
  ~LWLogger() override;
  LWLogger(const LWLogger&) = delete;
  LWLogger& operator=(const LWLogger&) = delete;

  // The client's logger, made by the first call; never destroyed, so that
  // code running at exit may still log. The client opens it with
  // kClientLogName at start-up and closes it in its exit step.
  static LWLogger& Instance();
  // Where the log called `name` ("<name>.log") is written by this process.
  static platform::folders::LogLocation LocationFor(std::wstring_view name);
  // LocationFor(name).file.
  static std::filesystem::path FileFor(std::wstring_view name);

  // Opens (creating the folder and file as needed) the log called `name`,
  // sets a too-large file aside, reads the settings and starts watching the
  // registry. A logger that is open already is closed first. The first line
  // written afterwards is preceded by a separator block. False, with the
  // logger closed, when the folder or file cannot be made or opened.
  bool Open(std::wstring_view name);
  // Stops the monitor, closes the file and forgets the name. The level mask
  // and console flag keep their values.
  void Close();
  bool IsOpen() const;

  // Writes one line when (level & mask) != 0 and the log is open. The text is
  // `format` (printf-style with the Windows meanings of platform/text/wformat.h;
  // null counts as empty) with `args`. True when the line was written.
  template <class... A>
  bool Log(DWORD level, const wchar_t* format, const A&... args) {
    if ((level & m_levelMask.load(std::memory_order_relaxed)) == 0) return false;
    const std::array<platform::text::FormatArg, sizeof...(A)> packed{platform::text::FormatArg(args)...};
    return LogV(level, format, packed);
  }
  bool LogV(DWORD level, const wchar_t* format, std::span<const platform::text::FormatArg> args);

  // When the console flag is set, sends one line (no level name) to the
  // debugger output and returns true; otherwise false.
  template <class... A>
  bool DebugPrint(const wchar_t* format, const A&... args) {
    if (!m_console.load(std::memory_order_relaxed)) return false;
    const std::array<platform::text::FormatArg, sizeof...(A)> packed{platform::text::FormatArg(args)...};
    return DebugPrintV(format, packed);
  }
  bool DebugPrintV(const wchar_t* format, std::span<const platform::text::FormatArg> args);

  // Re-reads the settings; runs on the monitor's thread. A class that
  // overrides it calls Close in its own destructor.
  void OnRegistryChange(RegKeyDescription key) override;

  DWORD levelMask() const { return m_levelMask.load(std::memory_order_relaxed); }
  bool console() const { return m_console.load(std::memory_order_relaxed); }

 private:
  // Reads the settings of the log called `name` and takes them on.
  void Reload(std::wstring_view name);
  // Called with m_lifecycle held.
  void CloseLocked();
  // Sets the open log aside when it has grown past kRotateBytes and starts
  // a fresh one; called with no lock held.
  void RotateWhileOpen();

  // Read on every line by any thread and rewritten by the monitor thread.
  std::atomic<DWORD> m_levelMask{kDefaultLevelMask};
  std::atomic<bool> m_console{false};
  std::atomic<bool> m_firstWrite{false};
  // Bytes in the open file, as far as this process wrote them.
  std::atomic<ULONGLONG> m_fileBytes{0};

  std::mutex m_settingsLock;
  // Serialises Open and Close.
  std::mutex m_lifecycle;
  // Shared by the threads writing lines; held alone while the file is opened
  // or closed or the name changes, so no line is written to a closed (and
  // perhaps reused) descriptor.
  mutable std::shared_mutex m_fileLock;
  std::wstring m_name;
  std::filesystem::path m_path;
  LogFile m_file;
  RegMonitor m_monitor;
};

}  // namespace common::log
