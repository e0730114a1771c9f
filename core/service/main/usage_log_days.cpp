#include "core/service/main/usage_log_days.h"

#include <algorithm>
#include <ctime>

#include "core/service/debuglog/core_debug_log.h"
#include "platform/folders/log_folder.h"

namespace core::service {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void Prepare() {
  if (!platform::folders::PrepareSharedLogFolder(Now())) {
    CCoreDebugLog::CurrentOrDropping()->LogStatus(
        L"BkwCore - the day's usage log could not be made in the shared log folder");
  }
}

}  // namespace

std::int64_t SecondsToNextLocalDay(std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm day{};
  if (::localtime_r(&t, &day) == nullptr) return 1;
  day.tm_mday += 1;
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  const std::time_t next = std::mktime(&day);
  if (next == static_cast<std::time_t>(-1)) return 1;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(next) - now);
}

CUsageLogDays::~CUsageLogDays() { Stop(); }

void CUsageLogDays::Start() {
  Prepare();
  std::lock_guard hold(m_lock);
  if (m_thread.joinable()) return;
  m_stopping = false;
  m_thread = std::thread([this] { Run(); });
}

void CUsageLogDays::Stop() {
  {
    std::lock_guard hold(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CUsageLogDays::Run() {
  std::unique_lock hold(m_lock);
  for (;;) {
    // A second past midnight, so that the new day has begun by every clock
    // that reads the same time.
    const std::chrono::seconds untilMidnight(SecondsToNextLocalDay(Now()) + 1);
    const auto wait = std::min<std::chrono::seconds>(untilMidnight, kUsageLogRound);
    if (m_wake.wait_for(hold, wait, [this] { return m_stopping; })) return;
    hold.unlock();
    Prepare();
    hold.lock();
  }
}

}  // namespace core::service
