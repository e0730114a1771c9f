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
  std::lock_guard life(lifecycle_);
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
    std::unique_lock lock(fileLock_);
    if (!file_.Open(path, false)) return false;
    levelMask_ = kDefaultLevelMask;
    console_ = false;
    firstWrite_ = true;
    if (file_.IsLargerThan(kRotateBytes)) {
      // Another process may have set the file aside since we opened it; then
      // the file now at `path` is its fresh one and is only appended to.
      const bool ours = file_.IsAt(path);
      file_.Close();
      bool truncate = false;
      if (ours) {
        // With every rotated name taken the log starts over in place. When
        // the move failed for any other reason the file is kept as it is,
        // rather than dropping lines that were never set aside.
        truncate = RotateLogFile(path).outcome == Rotation::Outcome::NamesExhausted;
      }
      if (!file_.Open(path, truncate)) return false;
    }
    name_ = name;
    path_ = path;
    fileBytes_ = file_.Size();
  }
  // The watch starts before the first read, so a change made in between is
  // reported rather than lost. Without the product's key there is nothing
  // to watch; the settings then stay as read now.
  RegKeyDescription product;
  product.hive = HKEY_LOCAL_MACHINE;
  product.subKey = L"Software\\Brackwater";
  product.watchSubtree = 1;
  product.extraAccess = KEY_WOW64_32KEY;
  monitor_.Start(product, this);
  Reload(name);
  return true;
}

void LWLogger::Close() {
  std::lock_guard life(lifecycle_);
  CloseLocked();
}

void LWLogger::CloseLocked() {
  // The monitor goes first: its callback reads the name.
  monitor_.Stop();
  std::unique_lock lock(fileLock_);
  file_.Close();
  name_.clear();
  path_.clear();
}

bool LWLogger::IsOpen() const {
  std::shared_lock lock(fileLock_);
  return file_.IsOpen();
}

bool LWLogger::LogV(DWORD level, const wchar_t* format, std::span<const platform::text::FormatArg> args) {
  if ((level & levelMask_.load(std::memory_order_relaxed)) == 0) return false;
  bool written = false;
  bool full = false;
  {
    std::shared_lock lock(fileLock_);
    if (!file_.IsOpen()) return false;
    std::wstring text;
    if (!FormatMessageText(format, args, text)) return false;
    std::wstring line = FormatLogLine(StampNow(), level, text);
    // The separator goes out in the same write as the line, so no other
    // thread's line can come between them.
    if (firstWrite_.exchange(false)) line.insert(0, SessionSeparator());
    written = file_.Write(line);
    if (written) {
      const ULONGLONG bytes = 2 * static_cast<ULONGLONG>(line.size());
      full = fileBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > kRotateBytes;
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
    std::unique_lock life(lifecycle_, std::try_to_lock);
    if (!life.owns_lock()) return;
    std::unique_lock lock(fileLock_);
    if (!file_.IsOpen()) return;
    if (!file_.IsLargerThan(kRotateBytes)) {
      fileBytes_ = file_.Size();
      return;
    }
    // Another process may have set the file aside already; then the file at
    // the path is its fresh one and is only appended to.
    const bool ours = file_.IsAt(path_);
    file_.Close();
    bool truncate = false;
    if (ours) {
      removed = PruneRotatedLogs(path_, kKeptRotatedLogs - 1);
      const Rotation rotation = RotateLogFile(path_);
      truncate = rotation.outcome == Rotation::Outcome::NamesExhausted;
      aside = rotation.name;
    }
    // A failed reopen leaves the logger closed for the rest of the run, as a
    // failed reopen at Open does.
    if (!file_.Open(path_, truncate)) return;
    fileBytes_ = file_.Size();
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
  if (!console_.load(std::memory_order_relaxed)) return false;
  std::wstring text;
  if (!FormatMessageText(format, args, text)) return false;
  OutputDebugStringW(FormatDebugLine(StampNow(), text).c_str());
  return true;
}

void LWLogger::OnRegistryChange(RegKeyDescription) {
  std::wstring name;
  {
    std::shared_lock lock(fileLock_);
    name = name_;
  }
  if (!name.empty()) Reload(name);
}

void LWLogger::Reload(std::wstring_view name) {
  // One read and its store at a time: a read that began before a change must
  // not overwrite what a later read found.
  std::lock_guard lock(settingsLock_);
  const LoggerSettings settings = ReadLoggerSettings(name);
  levelMask_.store(settings.levelMask, std::memory_order_relaxed);
  console_.store(settings.console, std::memory_order_relaxed);
}

}  // namespace common::log
