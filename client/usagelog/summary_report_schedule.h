// When the summary e-mail report is due, which period it covers and what a
// run does: the schedule of the report thread, with its clock, its random
// spread and the report's collection, building and upload handed in, so that
// any caller (the thread, a test) drives it the same way.
//
// Every report covers the whole household, so the household keeps one
// schedule: the record in the shared log folder (household_report_record.h),
// which every member's client reads and writes, and which a run claims for
// as long as it runs. Each client also keeps its member's own copy in her key
// of the machine hive, HKLM "Software\Brackwater\Members\<SID>"
// (server::MemberKey), written only by her genuine client:
// "EmailReportFrequency" ("N", "D", "W": the frequency of her last login),
// "LastReportTime" and "NextReportTime" (client-clock seconds, 0 for none).
// The copy is what the client goes by while the household's record is
// missing or cannot be believed. Times are 64-bit here; the stored values are
// unsigned 32-bit, which holds them until 2106.
//
// Every member may be called from any thread: one lock guards the account,
// the frequency, the forced mark and the cached times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clientlib/nrvbkwcore.h"
#include "client/usagelog/household_report_record.h"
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

// Where the schedule is kept; empty members take the client's own places.
struct ReportScheduleStore {
  // The household's record's folder; none: the shared log folder
  // (GetLogFolder). An empty path keeps no household record.
  std::optional<std::filesystem::path> householdFolder;
  // The member's own key; empty: server::MemberKey().
  std::wstring memberKey;
};

class SummaryReportSchedule {
 public:
  // A claim that another client holds this long is taken to be stuck: the
  // report is run without it (at worst a second report, never none).
  static constexpr std::int64_t kClaimPatienceSeconds = 3600;

  // The start's account and the member's stored frequency: the household's
  // schedule is left as it is.
  SummaryReportSchedule(std::wstring account, std::wstring password, std::int32_t frequency,
                        ReportScheduleHooks hooks, NrvBKWCore::IRegistryHandler* registry = nullptr,
                        ReportScheduleStore store = {});

  // A login's account and frequency. A frequency that differs from the
  // member's stored letter is stored. The household follows the frequency of
  // the latest login: one that differs from the household's moves the next
  // due time (0 for none).
  void UpdateSettings(const std::wstring& account, const std::wstring& password, std::int32_t frequency);
  // True when a scheduled report is due now.
  bool IsReportDue();
  // The schedule in force: the household's when its record can be believed,
  // else the member's own copy with the frequency of her last login.
  ReportTimes CurrentTimes();
  // Marks the next run as forced (the thread asks for the run only when no
  // run is pending already).
  void ForceReport();
  bool IsForced();
  // One run of the report thread. A scheduled run claims the household's
  // report first; a claim another client holds ends the run (that client
  // is sending it) unless it has been held for kClaimPatienceSeconds.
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
  void StoreSettings(const std::wstring& account, const std::wstring& password, std::int32_t frequency, bool login);
  // Whether a record's next time lies within what a schedule ever sets.
  bool IsBelievable(const ReportTimes& times);
  ReportTimes MemberTimes();
  // Changes the schedule in force as `change` says (false: nothing to
  // change) and stores it: the household's record and the member's copy.
  void ChangeTimes(const std::function<bool(ReportTimes&)>& change);
  // False when another client's claim ends this run.
  // `next`: the next due time the run found.
  bool MayRunBeside(const HouseholdReportRecord::Claim& claim, bool forced, std::int64_t next);
  std::int64_t ReadTime(std::int64_t& cache, const wchar_t* name);
  // The member's own copy of a time.
  void SetMemberTime(std::int64_t& cache, const wchar_t* name, std::int64_t time);
  void FinishReport(bool sent);

  std::mutex m_lock;
  std::mutex m_changeLock;  // one change of the stored times at a time
  std::wstring m_account;
  std::wstring m_password;
  std::int32_t m_frequency = kReportNone;
  bool m_forced = false;
  std::int64_t m_lastReportTime = -1;  // -1: not read yet
  std::int64_t m_nextReportTime = -1;
  // The next due time and when a run first found another client's claim
  // on it.
  std::optional<std::pair<std::int64_t, std::int64_t>> m_busyClaim;
  ReportScheduleHooks m_hooks;
  NrvBKWCore::IRegistryHandler* m_registry;
  std::wstring m_memberKey;
  HouseholdReportRecord m_record;
};

}  // namespace client::usagelog
