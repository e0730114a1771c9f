// The logging switches of one member's profile, read from the settings text
// of the login: whether usage is logged at all, which kinds and which URL
// categories are written, whether instant messages are, how many days of
// daily files are kept and whether lines also go to the categorisation
// server. The profile also keeps the hosts and programs already logged, so
// that they end with it. The usage log's gate (usagelog/usage_log_gate.h)
// reads them to decide which records it writes.
//
// Threads: every call runs under the session lock, which also guards the
// lists of hosts and programs already logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/fieldtext/prefs_text.h"

namespace client::settings {

class UsageLogSettings {
 public:
  static constexpr std::uint32_t kDefaultDaysKept = 30;

  // Everything logged, nothing sent to the server, 30 days kept.
  UsageLogSettings() = default;

  // Reads "|logmask|", "|logging|", "|logverbose|", "|logim|" and
  // "|logdays|", forgets the hosts and programs already logged, then hands
  // the switches to the usage log (HookUsageLogSwitchesRead), which passes
  // the server-logging switch on and deletes old daily files. Throws
  // common::fieldtext::PrefsValueError, before reading the later keys, for a
  // "|logmask|" shorter than 63 characters or a "|logging|" shorter than 4
  // (a missing key is an empty value). A "|logdays|" that is missing, empty
  // or no number keeps 30 days.
  void ParsePrefs(const common::fieldtext::PrefsText& prefs);

  std::uint64_t CategoryMask() const { return m_categoryMask; }
  bool LoggingOn() const { return m_loggingOn; }
  bool LogEverything() const { return m_logEverything; }
  bool LogPrograms() const { return m_logPrograms; }
  bool LogUncategorised() const { return m_logUncategorised; }
  bool LogOnServer() const { return m_logOnServer; }
  bool LogInstantMessages() const { return m_logInstantMessages; }
  std::uint32_t DaysKept() const { return m_daysKept; }

  // With server logging on and verbose off, an allowed host or program is
  // logged once a profile.
  bool RepeatsCount() const { return m_logOnServer && !m_verbose; }
  // Whether the host (or program) was logged already under these switches,
  // compared without case; remembered when not.
  bool SeenHost(const std::wstring& host) { return Seen(m_seenHosts, host); }
  bool SeenProgram(const std::wstring& program) { return Seen(m_seenPrograms, program); }

 private:
  static bool Seen(std::vector<std::wstring>& list, const std::wstring& key);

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

}  // namespace client::settings
