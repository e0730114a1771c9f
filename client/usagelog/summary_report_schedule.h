// When the summary e-mail report is due, which period it covers and what a
// run does: the schedule of the report thread, with its clock, its random
// spread and the report's collection, building and upload handed in, so that
// any caller (the thread, a test) drives it the same way.
//
// The schedule outlives the process in the member's own key of the machine
// hive, HKLM "Software\Brackwater\Members\<SID>" (server::MemberKey): each
// member's client keeps its own, and only the genuine client writes it.
// "EmailReportFrequency" ("N", "D", "W"), "LastReportTime" and
// "NextReportTime" (client-clock seconds, 0 for none). Times are 64-bit here;
// the stored values are unsigned 32-bit, which holds them until 2106.
//
// Every member may be called from any thread: one lock guards the account,
// the frequency, the forced mark and the cached times.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clientlib/nrvbkwcore.h"
#include "client/usagelog/summary_report_document.h"

namespace client::usagelog {

inline constexpr const wchar_t* kReportFrequencyValue = L"EmailReportFrequency";
inline constexpr const wchar_t* kLastReportTimeValue = L"LastReportTime";
inline constexpr const wchar_t* kNextReportTimeValue = L"NextReportTime";
// Notes shown after a forced run: a report was sent; nothing to report.
inline constexpr int kNoteForcedReportSent = 773;
inline constexpr int kNoteNothingToReport = 774;
// "No account": nothing is built or sent.
inline constexpr const wchar_t* kNoReportAccount = L"*";

// 0, 1 or 2 from the stored letter; anything else is 0.
std::int32_t GetEmailReportFrequency();
// "D" and "W" (without regard to case) of a login reply; anything else none.
std::int32_t ReportFrequencyFromLetter(const std::wstring& letter);

struct ReportPeriod {
  std::optional<std::int64_t> begin;  // none: frequency 0 and not forced
  std::int64_t end = 0;
};

struct ReportScheduleHooks {
  std::function<std::int64_t()> now;         // the client clock, epoch seconds
  std::function<std::uint32_t()> random;     // the spread of the next due time
  // Collects the period's activity and, when there is some, builds and uploads
  // the report with the account: the upload's result, or none when there was
  // nothing to report.
  std::function<std::optional<int>(std::int32_t frequency, const ReportPeriod& period, const std::wstring& account,
                                   const std::wstring& password)>
      runReport;
  std::function<void(int note)> showNote;
  // Set when the owner stops; a run then does nothing.
  std::function<bool()> stopRequested;
};

class SummaryReportSchedule {
 public:
  SummaryReportSchedule(std::wstring account, std::wstring password, std::int32_t frequency,
                        ReportScheduleHooks hooks, NrvBKWCore::IRegistryHandler* registry = nullptr);

  // A login's account and frequency. A frequency that differs from the stored
  // letter is stored and moves the next due time (0 for none).
  void UpdateSettings(const std::wstring& account, const std::wstring& password, std::int32_t frequency);
  // True when a scheduled report is due now.
  bool IsReportDue();
  // Marks the next run as forced (the thread asks for the run only when no
  // run is pending already).
  void ForceReport();
  bool IsForced();
  // One run of the report thread.
  void RunOnce();
  // Zeroes both times, then deletes the three stored values.
  void ClearSchedule();

  std::int64_t GetLastReportTime();
  std::int64_t GetNextReportTime();
  void SetLastReportTime(std::int64_t time);
  void SetNextReportTime(std::int64_t time);
  // Ends the current period as a run that sent nothing does.
  void FinishPeriod() { FinishReport(false); }

  // Daily 24, weekly 168, other non-zero 473040000; 0 gives 24 when forced.
  static std::int64_t PeriodHours(std::int32_t frequency, bool forced);
  // Forced: the last period-hours up to now. Scheduled: yesterday (daily) or
  // the eight days up to yesterday (weekly), whole local days.
  static ReportPeriod ComputeReportPeriod(std::int32_t frequency, bool forced, std::int64_t now);
  // now + period, one local hour earlier, plus 0-7199 random seconds.
  std::int64_t ComputeNextReportTime(std::int32_t frequency);

 private:
  std::int64_t ReadTime(std::int64_t& cache, const wchar_t* name);
  void WriteTime(std::int64_t& cache, const wchar_t* name, std::int64_t time);
  void FinishReport(bool sent);

  std::mutex m_lock;
  std::wstring m_account;
  std::wstring m_password;
  std::int32_t m_frequency = kReportNone;
  bool m_forced = false;
  std::int64_t m_lastReportTime = -1;  // -1: not read yet
  std::int64_t m_nextReportTime = -1;
  ReportScheduleHooks m_hooks;
  NrvBKWCore::IRegistryHandler* m_registry;
};

}  // namespace client::usagelog
