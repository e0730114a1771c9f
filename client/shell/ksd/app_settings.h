// The client's application-wide settings and fixed timings, read by the
// session, the request processor, the usage logging and the windows, and
// the process's one program-history file object.
//
// Settings are REG_DWORD values under HKLM (the 32-bit view): "LogOnServer"
// and "IdleTime" under "Software\Brackwater\Settings", "Q488728582" under
// "Software\Brackwater". Caches are filled on first use and never dropped:
// a change takes effect at the client's next start (LogOnServer excepted,
// which is read on every call).
#pragma once

#include <cstdint>

#include "client/requests/program_history.h"

namespace client::shell {

// Seconds of idle after which the categorisation server's connection closes.
inline constexpr std::int64_t GetAgencyIdleTimeout() { return 300; }
// Display time of the block notices of programs, protocols and e-mail.
inline constexpr int GetBlockNoticeDisplayTime() { return 8000; }
// Display time of other notes.
inline constexpr int GetNoticeDisplayTime() { return 8000; }
// Lead times of the two remaining-time warnings, and the tolerance within
// which one is due.
inline constexpr std::int64_t GetFirstWarningSeconds() { return 600; }
inline constexpr std::int64_t GetSecondWarningSeconds() { return 300; }
inline constexpr std::int64_t GetWarningWindowSeconds() { return 45; }

// Usage-log lines also go to the categorisation server: writes "LogOnServer"
// (through the core while the client is bound) and tells the running
// usage-logging thread.
void SetLogOnServer(bool on);
// "LogOnServer" non-zero, read on every call.
bool IsLogOnServer();
// Minutes of "IdleTime" as seconds: 900 when missing or 0, else at most a
// day and at least 310; kept after the first call.
std::int64_t GetIdleTimeSeconds();
// "Q488728582" non-zero: instant-messaging events are processed in every
// state; read once.
bool IsIMAlwaysProcessed();

// The end-of-life notice is shown at most once a week: true when more than
// 10080 whole minutes have passed since "LastEOLNagTime" (HKCU
// "Software\Brackwater\Settings", seconds since 1970, 0 when missing), and
// then `nowSeconds` is stored there.
bool TakeEOLNoticeTurn(std::uint32_t nowSeconds);

// The process's program-history file ("programs.dat" in the data folder),
// made on first call; ReleaseProgramHistoryFile destroys it and a later call
// makes it again. Either may be called from any thread.
client::requests::ProgramHistoryFile& GetProgramHistoryFile();
void ReleaseProgramHistoryFile();

}  // namespace client::shell
