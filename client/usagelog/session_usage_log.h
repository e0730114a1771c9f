// The logged-in member's usage log: records reach the daily files through
// the switches of the current profile (the user's, or the default
// profile's while nobody is logged in). The settings sit below the usage
// log and hand it their own decisions through hooks (settings/
// usage_log_hooks.h); ConnectSessionUsageLog sets those hooks.
#pragma once

#include "client/usagelog/usage_record.h"

namespace client::usagelog {

// Hands a usage record to the current profile's usage log, which formats
// and queues its line when its switches accept it; a post record is first
// sent to the web service as a privacy alert. The caller keeps the record.
void Session_SubmitUsageLog(const CUsageLogRequest& record);
// Deletes the daily usage-log files older than the current profile keeps.
void Session_PurgeOldUsageLogs();

// Lets the session's own decisions (programs, protocols, e-mail
// correspondents) reach Session_SubmitUsageLog as records, and a profile's
// switches, once read, pass the server-logging switch on and delete old
// daily files. Run once at start, before other threads run.
void ConnectSessionUsageLog();

}  // namespace client::usagelog
