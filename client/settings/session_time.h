// The time allowance of the current session as the rest of the client sees
// it: the two 30-second checks (time limit, idle), the pending time usage
// reported to the web service, and the facade functions over the session's
// limits. The client clock is the session hooks' clock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace client::settings {

inline constexpr std::uint32_t kSessionCheckPeriodMs = 30000;
inline constexpr std::int64_t kAgencyIdleTimeoutSeconds = 300;

// The time-limit check: CUserSession::CheckTimeLimit on the current session,
// under the session lock for its whole run.
void Session_RunTimeLimitCheck();
// The idle check: after "IdleTime" without a request the user is logged out
// (no note); after 300 seconds the categorisation connection is dropped.
void Session_RunIdleCheck();
// Makes and starts the two repeating checks (idle first) on the
// user-interface thread; they run until the process ends. The client sets
// this as its session hooks' startSessionTimers.
bool StartSessionTimerCallbacks();

// "IdleTime" minutes (at most 1440) as seconds: 900 when 0, at least 310.
std::int64_t IdleTimeSecondsFromMinutes(std::uint32_t minutes);
// The HKLM Settings value through the rule above, read once.
std::int64_t GetIdleTimeSeconds();

// Adds to the user's pending usage (names compared without case) and
// reports what is pending; accepted reports set the logged-in user's bank.
void AddTimeUsage(const std::wstring& user, std::int32_t seconds);
// Adds without reporting: for callers that hold the session lock, which
// leave the report to ReportPendingTimeUsage once they have left it.
void QueueTimeUsage(const std::wstring& user, std::int32_t seconds);
// Reports what is pending; the web service is asked with the session lock
// left (when the caller holds none). One report at a time.
void ReportPendingTimeUsage();
std::vector<std::pair<std::wstring, std::int32_t>> GetPendingTimeUsage();

// Time used but not yet reported outlives the client: each member's is kept
// under HKLM "Software\Brackwater\TimeUsage" (a DWORD of seconds named by
// the member, written through the core), so that a client that is killed
// or fails to report gives no time back. The next login of that member
// reports it (ReportStoredTimeUsage).
inline constexpr const wchar_t* kTimeUsageKey = L"Software\\Brackwater\\TimeUsage";
// How often a running session's unreported time is written down; a client
// killed between two writes loses at most this much.
inline constexpr std::uint32_t kTimeUsageCheckpointMs = 5000;
// Writes down what each member's pending usage and the current session's
// unaccounted time come to (nothing that did not change).
void Session_CheckpointTimeUsage();
// Adds the time `user` left unreported in an earlier client to the pending
// usage and reports it; the stored value is taken.
void ReportStoredTimeUsage(const std::wstring& user);
// Makes and starts the repeating checkpoint on the user-interface thread
// (the client calls it once at start); true when it runs.
bool StartTimeUsageCheckpoints();

// The note shown at a forced logout: 700 the bank is used up, 701 the limit.
std::wstring TimeNoteText(unsigned noteId);

bool Session_HasTimeLimit();
bool Session_HasTimeBank();
std::uint32_t Session_GetRemainingSeconds();
void Session_SetTimeBankSeconds(std::uint32_t seconds);
void Session_ResetTimeWarnings();
void Session_AccountTimeUsage();

}  // namespace client::settings
