#include "common/log/lw_logger.h"

#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "common/log/log_rotation.h"
#include "platform/debug/output_debug_string.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"

namespace common::log {
namespace {

constexpr std::size_t kFirstBufferChars = 2048;

// The message text. False when it cannot be formatted: longer than
// kMaxMessageChars, or out of memory.
bool FormatMessageText(const wchar_t* format, std::span<const platform::text::FormatArg> args,
                       std::wstring& text) {
  text.clear();
  if (format == nullptr) return true;
  try {
    const std::wstring_view fmt(format);
    wchar_t first[kFirstBufferChars];
    int n = platform::text::FormatWToV(first, kFirstBufferChars, fmt, args);
    if (n >= 0) {
      text.assign(first, static_cast<std::size_t>(n));
      return true;
    }
    for (std::size_t capacity = 2 * kFirstBufferChars; capacity <= kMaxMessageChars + 1; capacity *= 2) {
      auto buffer = std::make_unique<wchar_t[]>(capacity);
      n = platform::text::FormatWToV(buffer.get(), capacity, fmt, args);
      if (n >= 0) {
        text.assign(buffer.get(), static_cast<std::size_t>(n));
        return true;
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

LWLogger::LWLogger() = default;

LWLogger::~LWLogger() { Close(); }

LWLogger& LWLogger::Instance() {
  static LWLogger* instance = new LWLogger();
  return *instance;
}

platform::folders::LogLocation LWLogger::LocationFor(std::wstring_view name) {
  return platform::folders::LogFileLocation(platform::text::WideToUtf8(name) + ".log");
}

std::filesystem::path LWLogger::FileFor(std::wstring_view name) { return LocationFor(name).file; }

bool LWLogger::Open(std::wstring_view name) {
  std::lock_guard life(m_lifecycle);
  CloseLocked();
  const platform::folders::LogLocation location = LocationFor(name);
  const std::filesystem::path& path = location.file;
  const std::filesystem::path folder = path.parent_path();
  if (location.privateFolder) {
    if (!platform::folders::EnsurePrivateFolder(folder, location.uid)) return false;
  } else {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) std::filesystem::create_directories(folder, ec);
  }
  {
    std::unique_lock lock(m_fileLock);
    if (!m_file.Open(path, false)) return false;
    m_levelMask = kDefaultLevelMask;
    m_console = false;
    m_firstWrite = true;
    if (m_file.IsLargerThan(kRotateBytes)) {
      // Another process may have set the file aside since we opened it; then
      // the file now at `path` is its fresh one and is only appended to.
      const bool ours = m_file.IsAt(path);
      m_file.Close();
      bool truncate = false;
      if (ours) {
        // With every rotated name taken the log starts over in place. When
        // the move failed for any other reason the file is kept as it is,
        // rather than dropping lines that were never set aside.
        truncate = RotateLogFile(path).outcome == Rotation::Outcome::NamesExhausted;
      }
      if (!m_file.Open(path, truncate)) return false;
    }
    m_name = name;
    m_path = path;
    m_fileBytes = m_file.Size();
  }
  // The watch starts before the first read, so a change made in between is
  // reported rather than lost. Without the product's key there is nothing
  // to watch; the settings then stay as read now.
  RegKeyDescription product;
  product.hive = HKEY_LOCAL_MACHINE;
  product.subKey = L"Software\\Brackwater";
  product.watchSubtree = 1;
  product.extraAccess = KEY_WOW64_32KEY;
  m_monitor.Start(product, this);
  Reload(name);
  return true;
}

void LWLogger::Close() {
  std::lock_guard life(m_lifecycle);
  CloseLocked();
}

void LWLogger::CloseLocked() {
  // The monitor goes first: its callback reads the name.
  m_monitor.Stop();
  std::unique_lock lock(m_fileLock);
  m_file.Close();
  m_name.clear();
  m_path.clear();
}

bool LWLogger::IsOpen() const {
  std::shared_lock lock(m_fileLock);
  return m_file.IsOpen();
}

bool LWLogger::LogV(DWORD level, const wchar_t* format, std::span<const platform::text::FormatArg> args) {
  if ((level & m_levelMask.load(std::memory_order_relaxed)) == 0) return false;
  bool written = false;
  bool full = false;
  {
    std::shared_lock lock(m_fileLock);
    if (!m_file.IsOpen()) return false;
    std::wstring text;
    if (!FormatMessageText(format, args, text)) return false;
    std::wstring line = FormatLogLine(StampNow(), level, text);
    // The separator goes out in the same write as the line, so no other
    // thread's line can come between them.
    if (m_firstWrite.exchange(false)) line.insert(0, SessionSeparator());
    written = m_file.Write(line);
    if (written) {
      const ULONGLONG bytes = 2 * static_cast<ULONGLONG>(line.size());
      full = m_fileBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > kRotateBytes;
    }
  }
  if (full) RotateWhileOpen();
  return written;
}

void LWLogger::RotateWhileOpen() {
  std::vector<std::filesystem::path> removed;
  std::filesystem::path aside;
  {
    // An Open or Close under way decides for itself; a later line comes back.
    std::unique_lock life(m_lifecycle, std::try_to_lock);
    if (!life.owns_lock()) return;
    std::unique_lock lock(m_fileLock);
    if (!m_file.IsOpen()) return;
    if (!m_file.IsLargerThan(kRotateBytes)) {
      m_fileBytes = m_file.Size();
      return;
    }
    // Another process may have set the file aside already; then the file at
    // the path is its fresh one and is only appended to.
    const bool ours = m_file.IsAt(m_path);
    m_file.Close();
    bool truncate = false;
    if (ours) {
      removed = PruneRotatedLogs(m_path, kKeptRotatedLogs - 1);
      const Rotation rotation = RotateLogFile(m_path);
      truncate = rotation.outcome == Rotation::Outcome::NamesExhausted;
      aside = rotation.name;
    }
    // A failed reopen leaves the logger closed for the rest of the run, as a
    // failed reopen at Open does.
    if (!m_file.Open(m_path, truncate)) return;
    m_fileBytes = m_file.Size();
  }
  if (!removed.empty()) {
    Log(kLevelError,
        L"LWLogger: the log passed %llu bytes and was set aside as %s; %zu older copies removed to keep %zu, "
        L"the newest of them %s",
        static_cast<unsigned long long>(kRotateBytes), aside.filename().wstring().c_str(), removed.size(),
        kKeptRotatedLogs, removed.back().filename().wstring().c_str());
  } else if (!aside.empty()) {
    Log(kLevelInfo, L"LWLogger: the log passed %llu bytes and was set aside as %s",
        static_cast<unsigned long long>(kRotateBytes), aside.filename().wstring().c_str());
  }
}

bool LWLogger::DebugPrintV(const wchar_t* format, std::span<const platform::text::FormatArg> args) {
  if (!m_console.load(std::memory_order_relaxed)) return false;
  std::wstring text;
  if (!FormatMessageText(format, args, text)) return false;
  OutputDebugStringW(FormatDebugLine(StampNow(), text).c_str());
  return true;
}

void LWLogger::OnRegistryChange(RegKeyDescription) {
  std::wstring name;
  {
    std::shared_lock lock(m_fileLock);
    name = m_name;
  }
  if (!name.empty()) Reload(name);
}

void LWLogger::Reload(std::wstring_view name) {
  // One read and its store at a time: a read that began before a change must
  // not overwrite what a later read found.
  std::lock_guard lock(m_settingsLock);
  const LoggerSettings settings = ReadLoggerSettings(name);
  m_levelMask.store(settings.levelMask, std::memory_order_relaxed);
  m_console.store(settings.console, std::memory_order_relaxed);
}

}  // namespace common::log
