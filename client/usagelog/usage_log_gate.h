// The gate between the code that makes usage records and the usage-logging
// thread: a profile's switches (settings::UsageLogSettings) decide which
// records are written, and SubmitUsageLogLine formats the records they
// accept and queues their lines.
//
// Threads: the calls that take switches run under the session lock, which
// guards the lists of hosts and programs already logged.
#pragma once

#include <string>

#include "client/settings/usage_log_settings.h"
#include "client/usagelog/usage_record.h"

namespace client::usagelog {

bool ShouldLogRequest(settings::UsageLogSettings& switches, const CUsageLogRequest& record);
// Formats and queues the record's line when ShouldLogRequest accepts it,
// then wakes the usage-logging thread. The caller keeps the record.
void SubmitUsageLogLine(settings::UsageLogSettings& switches, const CUsageLogRequest& record);
// Deletes the daily files older than the switches keep.
void PurgeOldLogs(const settings::UsageLogSettings& switches);

// True for URLs of images, style sheets and scripts (by the text after the
// last '.', case counting).
bool IsUnloggedFileType(const std::wstring& url);
// With server logging on and verbose off: whether an allowed visit's
// domain, or an allowed program, was logged already (remembered when not).
bool IsRepeatedHost(settings::UsageLogSettings& switches, const CUsageLogRequestURL& record);
bool IsRepeatedProgram(settings::UsageLogSettings& switches, const CUsageLogRequestApp& record);

// Stores the server-logging switch as "LogOnServer" in the client's
// settings and passes it to the usage-logging thread.
void SetLogOnServer(bool on);

}  // namespace client::usagelog
