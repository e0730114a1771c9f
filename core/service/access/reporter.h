// Reporter: turns the access-protection filter's events into "[AP]" report
// texts for the core debug log. It is kept with the lockdown record; the core
// registers it with nothing, so only tests and a future filter call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/nrvapfa/apfilt_query.h"

namespace core::service {

// Reports are cut to this many characters.
inline constexpr std::size_t kReportMaxChars = 511;

// The report text of one event: the three names of its numbers ("?" for an
// unknown type) and its texts, cut to kReportMaxChars.
std::wstring FormatAccessReport(const NrvApfa::ApFiltEvent& event);

class Reporter final : public NrvApfa::ApFiltReporter {
 public:
  using LogLine = std::function<void(std::wstring_view)>;
  using LoggingOn = std::function<bool()>;
  // Without arguments: status lines of the core debug log, while its
  // logging is on.
  Reporter();
  Reporter(LogLine log, LoggingOn loggingOn);

  // Logs the event's report, only while logging is on.
  void Report(const NrvApfa::ApFiltEvent& event) override;

 private:
  LogLine m_log;
  LoggingOn m_loggingOn;
};

}  // namespace core::service
