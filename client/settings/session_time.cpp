#include "client/settings/session_time.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "client/server/registry_access.h"
#include "client/server/web_api_comms.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_login.h"
#include "client/settings/time_allowance.h"
#include "client/settings/data_file_check.h"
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

// What was last written down for each member (lower-cased name), so that
// only a change is written.
std::mutex g_storedLock;
std::map<std::wstring, std::uint32_t> g_stored;

std::wstring MemberKey(const std::wstring& user) { return common::text::ToLowerCopy(user); }

// Each member's unreported seconds now, under the session lock: the pending
// entries, and the current session's unaccounted time; members written
// down before and now owing nothing come out as 0.
std::map<std::wstring, std::uint32_t> UnreportedNow() {
  std::map<std::wstring, std::uint32_t> owed;
  HeldSessionLock lock;
  for (const auto& [user, seconds] : Pending().Pending()) {
    if (seconds > 0) owed[MemberKey(user)] += static_cast<std::uint32_t>(seconds);
  }
  if (const auto session = Session_Get(); session && session->HasTimeBank()) {
    owed[MemberKey(session->GetUserName())] += session->UnaccountedSeconds();
  }
  std::lock_guard stored(g_storedLock);
  for (const auto& [user, seconds] : g_stored) owed.try_emplace(user, 0);
  return owed;
}

// Writes the changed values, outside the session lock: the writes travel to
// the core.
void StoreUnreported(const std::map<std::wstring, std::uint32_t>& owed) {
  for (const auto& [user, seconds] : owed) {
    {
      std::lock_guard stored(g_storedLock);
      const auto known = g_stored.find(user);
      if (known != g_stored.end() ? known->second == seconds : seconds == 0) continue;
      if (seconds == 0) {
        g_stored.erase(user);
      } else {
        g_stored[user] = seconds;
      }
    }
    if (seconds == 0) {
      server::DeleteRegValue(HKEY_LOCAL_MACHINE, kTimeUsageKey, user.c_str(), GetSettingsRegistryHandler());
    } else {
      server::WriteRegDword(HKEY_LOCAL_MACHINE, kTimeUsageKey, user.c_str(), seconds, GetSettingsRegistryHandler());
    }
  }
}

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
  {
    SessionLock lock;
    // The reference keeps the session alive through a logout inside the check.
    if (const auto session = lock.Acquire()) session->CheckTimeLimit();
  }
  // What the check accounted (or the session that ended in it) is reported
  // with the lock left.
  ReportPendingTimeUsage();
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
  QueueTimeUsage(user, seconds);
  ReportPendingTimeUsage();
}

void QueueTimeUsage(const std::wstring& user, std::int32_t seconds) {
  HeldSessionLock lock;
  Pending().Queue(user, seconds);
}

void ReportPendingTimeUsage() {
  TimeUsageQueue::Entries batch;
  {
    HeldSessionLock lock;
    if (!Pending().TakeBatch(batch)) return;
  }
  // The web service is asked with the session lock left (unless the caller
  // holds it): every question of the member is answered meanwhile.
  const TimeUsageQueue::Accepted accepted = TimeUsageQueue::Report(batch, &ReportToService);
  {
    HeldSessionLock lock;
    Pending().FinishBatch(std::move(batch), accepted, &TakeRemaining);
  }
  Session_CheckpointTimeUsage();
}

void Session_CheckpointTimeUsage() { StoreUnreported(UnreportedNow()); }

void ReportStoredTimeUsage(const std::wstring& user) {
  const std::wstring key = MemberKey(user);
  const DWORD stored = server::ReadRegDword(HKEY_LOCAL_MACHINE, kTimeUsageKey, key.c_str(), 0);
  if (stored == 0) return;
  {
    // Known as written, so that the checkpoint after the report clears it
    // (or writes what is still pending).
    std::lock_guard known(g_storedLock);
    g_stored[key] = static_cast<std::uint32_t>(stored);
  }
  AddTimeUsage(user, static_cast<std::int32_t>(std::min<DWORD>(stored, 0x7FFFFFFF)));
}

bool StartTimeUsageCheckpoints() {
  static CTimedCallbackRepeating* checkpoint =
      new CTimedCallbackRepeating(&Session_CheckpointTimeUsage, kTimeUsageCheckpointMs);
  return checkpoint->Start();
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
  {
    SessionLock lock;
    if (const auto session = lock.Acquire()) session->AccountTimeUsage();
  }
  ReportPendingTimeUsage();
}

}  // namespace client::settings
