#include "client/settings/session_time.h"

#include <algorithm>
#include <atomic>

#include "client/server/registry_access.h"
#include "client/server/web_api_comms.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_login.h"
#include "client/settings/time_allowance.h"
#include "client/settings/user_session.h"
#include "common/text/compare.h"
#include "common/timer/timed_callback.h"

namespace client::settings {
namespace {

constexpr std::uint32_t kMaxIdleMinutes = 1440;
constexpr std::int64_t kDefaultIdleSeconds = 900;

// Held while the pending usage is touched; the session lock is recursive,
// so a report that ends in a new check of the limits may take it again.
class HeldSessionLock {
 public:
  HeldSessionLock() { EnterSessionLock(); }
  ~HeldSessionLock() { LeaveSessionLock(); }
  HeldSessionLock(const HeldSessionLock&) = delete;
  HeldSessionLock& operator=(const HeldSessionLock&) = delete;
};

TimeUsageQueue& Pending() {
  static TimeUsageQueue* queue = new TimeUsageQueue;
  return *queue;
}

std::atomic<std::int64_t> g_idleSeconds{0};

int ReportToService(const std::wstring& user, std::int32_t seconds, std::uint32_t& remaining) {
  std::int32_t left = 0;
  const auto status = server::CWebAPIComms().ReportTimeUsage(user, seconds, left);
  remaining = left < 0 ? 0 : static_cast<std::uint32_t>(left);
  return status;
}

void TakeRemaining(const std::wstring& user, std::uint32_t remaining) {
  if (common::text::EqualsNoCase(user, Session_GetUserName())) Session_SetTimeBankSeconds(remaining);
}

template <typename T, typename F>
T FromSessionTime(T neutral, F read) {
  SessionLock lock;
  const auto session = lock.Acquire();
  return session ? read(*session) : neutral;
}

}  // namespace

void Session_RunTimeLimitCheck() {
  SessionLock lock;
  // The reference keeps the session alive through a logout inside the check.
  if (const auto session = lock.Acquire()) session->CheckTimeLimit();
}

void Session_RunIdleCheck() {
  std::int64_t idle = 0;
  {
    SessionLock lock;
    const auto session = lock.Acquire();
    if (!session) return;
    idle = static_cast<std::int64_t>(HookClientClock()) - static_cast<std::int64_t>(session->GetActivityClock());
  }
  if (idle > GetIdleTimeSeconds()) {
    Session_Logout();
  } else if (idle > kAgencyIdleTimeoutSeconds) {
    HookDropCategorisation();
  }
}

bool StartSessionTimerCallbacks() {
  // Made once and never freed: the checks run until the process ends.
  static CTimedCallbackRepeating* idle = new CTimedCallbackRepeating(&Session_RunIdleCheck, kSessionCheckPeriodMs);
  static CTimedCallbackRepeating* limit =
      new CTimedCallbackRepeating(&Session_RunTimeLimitCheck, kSessionCheckPeriodMs);
  const bool idleStarted = idle->Start();
  const bool limitStarted = limit->Start();
  return idleStarted && limitStarted;
}

std::int64_t IdleTimeSecondsFromMinutes(std::uint32_t minutes) {
  if (minutes == 0) return kDefaultIdleSeconds;
  const std::int64_t seconds = static_cast<std::int64_t>(std::min(minutes, kMaxIdleMinutes)) * 60;
  return std::max(seconds, kAgencyIdleTimeoutSeconds + 10);
}

std::int64_t GetIdleTimeSeconds() {
  std::int64_t seconds = g_idleSeconds.load();
  if (seconds == 0) {
    seconds = IdleTimeSecondsFromMinutes(
        server::ReadRegDword(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"IdleTime", 0));
    g_idleSeconds = seconds;
  }
  return seconds;
}

void AddTimeUsage(const std::wstring& user, std::int32_t seconds) {
  HeldSessionLock lock;
  Pending().Add(user, seconds, &ReportToService, &TakeRemaining);
}

void ReportPendingTimeUsage() {
  HeldSessionLock lock;
  Pending().ReportPending(&ReportToService, &TakeRemaining);
}

std::vector<std::pair<std::wstring, std::int32_t>> GetPendingTimeUsage() {
  HeldSessionLock lock;
  return Pending().Pending();
}

std::wstring TimeNoteText(unsigned noteId) {
  return noteId == kTimeBankUsedNote ? L"Your time bank is used up. You have been logged out."
                                     : L"Your time limit is reached. You have been logged out.";
}

bool Session_HasTimeLimit() {
  return FromSessionTime(false, [](CUserSession& s) { return s.HasTimeLimit(); });
}
bool Session_HasTimeBank() {
  return FromSessionTime(false, [](CUserSession& s) { return s.HasTimeBank(); });
}
std::uint32_t Session_GetRemainingSeconds() {
  return FromSessionTime(0u, [](CUserSession& s) { return s.GetRemainingSeconds(); });
}
void Session_SetTimeBankSeconds(std::uint32_t seconds) {
  SessionLock lock;
  if (const auto session = lock.Acquire()) session->SetTimeBankSeconds(seconds);
}
void Session_ResetTimeWarnings() {
  SessionLock lock;
  if (const auto session = lock.Acquire()) session->ResetTimeWarnings();
}
void Session_AccountTimeUsage() {
  SessionLock lock;
  if (const auto session = lock.Acquire()) session->AccountTimeUsage();
}

}  // namespace client::settings
