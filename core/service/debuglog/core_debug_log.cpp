#include "core/service/debuglog/core_debug_log.h"

#include <atomic>
#include <string>

#include "common/log/debug_line.h"
#include "core/service/helpers/core_registry.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "platform/text/wformat.h"

namespace core::service {
namespace {

std::mutex g_instanceLock;
std::shared_ptr<CCoreDebugLog> g_instance;

}  // namespace

// The LogLevel value kept in memory: every trace line of the relay's loops
// asks for it, and a registry read (or any system call) each time is a large
// part of a request's cost. It is kept together with the hive's write stamp,
// which every writer (of this process or another) raises before it changes
// anything, so the first call after a write sees it, as a read would; and
// looking at the stamp makes no system call.
class LogLevelCache {
 public:
  bool IsSet() {
    std::uint64_t stamp = 0;
    const bool stamped = platform::registry::HiveWriteStamp(HKEY_LOCAL_MACHINE, stamp);
    if (stamped) {
      const std::uint64_t kept = m_kept.load(std::memory_order_acquire);
      if (kept != kUnknown && (kept >> 1) == stamp + 1) return (kept & 1) != 0;
    }
    return Refresh();
  }

 private:
  // m_kept: (stamp + 1) << 1 | set, or kUnknown.
  static constexpr std::uint64_t kUnknown = 0;

  bool Refresh() {
    std::uint64_t before = 0;
    const bool stamped = platform::registry::HiveWriteStamp(HKEY_LOCAL_MACHINE, before);
    const bool set = ReadRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0) != 0;
    std::uint64_t after = 0;
    // Kept only when no write began around the read.
    if (stamped && platform::registry::HiveWriteStamp(HKEY_LOCAL_MACHINE, after) && after == before) {
      m_kept.store(((before + 1) << 1) | (set ? 1 : 0), std::memory_order_release);
    }
    return set;
  }

  std::atomic<std::uint64_t> m_kept{kUnknown};
};

bool IsCoreLogLevelSet() {
  static LogLevelCache cache;
  return cache.IsSet();
}

std::filesystem::path CoreDebugLogPath(std::uint32_t uid) {
  if (uid == 0) return platform::folders::CommonAppData() / "Brackwater" / "app-support" / kCoreDebugLogName;
  return platform::folders::UserStateFolder(uid) / "app-support" / kCoreDebugLogName;
}

std::shared_ptr<CCoreDebugLog> CCoreDebugLog::Create() {
  std::lock_guard guard(g_instanceLock);
  if (!g_instance) {
    const std::uint32_t uid = platform::folders::CurrentUid();
    g_instance = std::make_shared<CCoreDebugLog>(CoreDebugLogPath(uid), uid != 0);
  }
  return g_instance;
}

std::shared_ptr<CCoreDebugLog> CCoreDebugLog::Current() {
  std::lock_guard guard(g_instanceLock);
  return g_instance;
}

std::shared_ptr<CCoreDebugLog> CCoreDebugLog::CurrentOrDropping() {
  if (auto log = Current()) return log;
  // Closed from the start: it never opens a file.
  static const std::shared_ptr<CCoreDebugLog> dropping = [] {
    auto log = std::make_shared<CCoreDebugLog>(std::filesystem::path(), false);
    log->Close();
    return log;
  }();
  return dropping;
}

void CCoreDebugLog::DestroyInstance() {
  std::shared_ptr<CCoreDebugLog> last;
  {
    std::lock_guard guard(g_instanceLock);
    last.swap(g_instance);
  }
  // Outside the instance lock: a writer may hold the log's own lock.
  if (last) last->Close();
}

void CCoreDebugLog::Close() {
  std::lock_guard guard(m_lock);
  m_closed = true;
  m_file.Close();
}

CCoreDebugLog::CCoreDebugLog(std::filesystem::path file, bool makeFolder, std::int64_t limitBytes)
    : m_path(std::move(file)), m_makeFolder(makeFolder), m_limit(limitBytes) {
  if (IsCoreLogLevelSet()) OpenLogFile();
}

CCoreDebugLog::~CCoreDebugLog() = default;

void CCoreDebugLog::LogStatus(std::wstring_view text) { WriteEntry(L"Status", text); }

void CCoreDebugLog::LogStatusDetail(std::wstring_view text, std::wstring_view detail) {
  std::wstring line;
  line.reserve(text.size() + detail.size() + 4);
  line.append(text).append(L". ").append(detail).append(L". ");
  WriteEntry(L"Status", line);
}

void CCoreDebugLog::LogError(std::wstring_view text, DWORD code) {
  WriteEntry(L"Error", platform::text::FormatWN(text.size() + 40, L"%s. %08x.", text, code));
}

void CCoreDebugLog::LogWarning(std::wstring_view text) { WriteEntry(L"Warning", text); }

void CCoreDebugLog::LogFatal(std::wstring_view text) { WriteEntry(L"Fatal", text); }

void CCoreDebugLog::WriteEntry(std::wstring_view tag, std::wstring_view text) {
  // Read outside the lock: with logging off a line costs this one read.
  if (!IsCoreLogLevelSet()) return;
  std::lock_guard guard(m_lock);
  if (!OpenLocked()) return;
  m_file.Append(common::log::FormatStoredDebugLine(tag, text));
  if (m_file.Size() >= m_limit) RotateLocked();
}

bool CCoreDebugLog::RotateLocked() {
  const std::wstring size = std::to_wstring(m_limit);
  std::filesystem::path old = m_path;
  old += ".old";
  // rename() replaces the name itself, never what a link there points to.
  std::error_code error;
  if (m_file.IsAt(m_path)) std::filesystem::rename(m_path, old, error);
  if (error || !m_file.IsAt(old)) {
    m_file.Append(common::log::FormatStoredDebugLine(
        L"Warning", L"The log has reached its limit of " + size + L" bytes and cannot be set aside; logging stops."));
    m_closed = true;
    m_file.Close();
    return false;
  }
  m_file.Append(common::log::FormatStoredDebugLine(
      L"Status", L"The log has reached its limit of " + size + L" bytes; it goes on in a new " +
                     platform::text::Utf8ToWide(m_path.filename().string()) + L"."));
  m_file.Close();
  if (!m_file.OpenPrivate(m_path)) return false;
  m_file.Append(common::log::FormatStoredDebugLine(
      L"Status", L"The earlier lines are in " + platform::text::Utf8ToWide(old.filename().string()) + L"."));
  return true;
}

bool CCoreDebugLog::OpenLogFile() {
  std::lock_guard guard(m_lock);
  return OpenLocked();
}

bool CCoreDebugLog::OpenLocked() {
  if (m_closed) return false;
  if (m_file.IsOpen()) return true;
  if (m_makeFolder && !platform::folders::EnsurePrivateFolder(m_path.parent_path(), platform::folders::CurrentUid())) {
    return false;
  }
  if (!m_file.OpenPrivate(m_path)) return false;
  // A file left full by an earlier run is set aside before it grows.
  if (m_file.Size() >= m_limit) return RotateLocked();
  return true;
}

}  // namespace core::service
