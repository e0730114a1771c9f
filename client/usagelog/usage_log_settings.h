// The logging switches of one member's profile, read from the settings text
// of the login: whether usage is logged at all, which kinds and which URL
// categories are written, whether instant messages are, how many days of
// daily files are kept and whether lines also go to the categorisation
// server. It is the gate between the code that makes usage records and the
// usage-logging thread: SubmitUsageLogLine formats the records it accepts
// and queues their lines.
//
// Threads: every call runs under the session lock, which also guards the
// lists of hosts and programs already logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/usagelog/usage_record.h"
#include "common/fieldtext/prefs_text.h"

namespace client::usagelog {

class UsageLogSettings {
 public:
  static constexpr std::uint32_t kDefaultDaysKept = 30;

  // Everything logged, nothing sent to the server, 30 days kept.
  UsageLogSettings() = default;

  // Reads "|logmask|", "|logging|", "|logverbose|", "|logim|" and
  // "|logdays|", passes the server-logging switch on and deletes old daily
  // files. Throws common::fieldtext::PrefsValueError, before reading the
  // later keys, for a "|logmask|" shorter than 63 characters or a
  // "|logging|" shorter than 4 (a missing key is an empty value). A
  // "|logdays|" that is missing, empty or no number keeps 30 days.
  void ParsePrefs(const common::fieldtext::PrefsText& prefs);

  bool ShouldLogRequest(const CUsageLogRequest& record);
  // Formats and queues the record's line when ShouldLogRequest accepts it,
  // then wakes the usage-logging thread. The caller keeps the record.
  void SubmitUsageLogLine(const CUsageLogRequest& record);
  // Deletes the daily files older than the days kept.
  void PurgeOldLogs() const;

  // True for URLs of images, style sheets and scripts (by the text after the
  // last '.', case counting).
  static bool IsUnloggedFileType(const std::wstring& url);
  // With server logging on and verbose off: whether an allowed visit's
  // domain, or an allowed program, was logged already (remembered when not).
  bool IsRepeatedHost(const CUsageLogRequestURL& record);
  bool IsRepeatedProgram(const CUsageLogRequestApp& record);

  std::uint64_t CategoryMask() const { return m_categoryMask; }
  bool LoggingOn() const { return m_loggingOn; }
  bool LogOnServer() const { return m_logOnServer; }
  std::uint32_t DaysKept() const { return m_daysKept; }

 private:
  static bool Seen(std::vector<std::wstring>& list, const std::wstring& key);
  bool RepeatsCount() const { return m_logOnServer && !m_verbose; }

  std::uint64_t m_categoryMask = ~std::uint64_t{0};
  bool m_loggingOn = true;
  bool m_logEverything = true;
  bool m_logPrograms = true;
  bool m_logUncategorised = true;
  bool m_logOnServer = false;
  bool m_logInstantMessages = true;
  bool m_verbose = false;
  std::uint32_t m_daysKept = kDefaultDaysKept;
  std::vector<std::wstring> m_seenHosts;
  std::vector<std::wstring> m_seenPrograms;
};

// Stores the server-logging switch as "LogOnServer" in the client's
// settings and passes it to the usage-logging thread.
void SetLogOnServer(bool on);

}  // namespace client::usagelog
