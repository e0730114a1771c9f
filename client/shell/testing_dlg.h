// The support staff's dialog for the scheduled summary report: the
// schedule and the client clock shown, and buttons that set the next report
// time, force a report, finish the current period or clear the schedule.
// The buttons act only while the report thread runs. User-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace client::shell {

inline constexpr int kTemplateTesting = 239;

// The report thread as the dialog sees it; `running` false (or unset) when
// no report thread exists.
struct TestingHost {
  std::function<std::int32_t()> frequency;
  std::function<std::uint32_t()> clientClock;
  std::function<bool()> running;
  std::function<std::int64_t()> lastReportTime;
  std::function<std::int64_t()> nextReportTime;
  std::function<void(std::int64_t)> setNextReportTime;
  std::function<void()> forceReport;
  std::function<void()> finishPeriod;
  std::function<void()> clearSchedule;
};
TestingHost InstalledTestingHost();

// "Daily" (1), "Weekly" (2), else "Never".
std::wstring ReportFrequencyText(std::int32_t frequency);
// "%m/%d/%Y %I:%M:%S %p" of the local time; "Unknown" for 0.
std::wstring ReportTimeText(std::int64_t time);
// The time picker's first value: the next full hour after `now` (local);
// at 23 o'clock, midnight of the next day.
std::int64_t NextFullHour(std::int64_t now);

class CTestingDlg {
 public:
  explicit CTestingDlg(TestingHost host) : m_host(std::move(host)) {}
  // Runs the dialog modally.
  int DoModal();

  // The four texts shown: frequency, last and next report, client clock.
  struct Shown {
    std::wstring frequency, lastReport, nextReport, clientClock;
  };
  Shown Values() const;
  // The buttons: each acts only while the report thread runs.
  bool SetNextReport(std::int64_t time);
  bool Force();
  bool Finish();
  bool Clear();

 private:
  bool Running() const { return m_host.running && m_host.running(); }
  TestingHost m_host;
};

}  // namespace client::shell
