#include "client/usagelog/summary_report_schedule.h"

#include <ctime>

#include "client/server/registry_access.h"
#include "client/usagelog/usage_log_files.h"
#include "common/log/lw_logger.h"
#include "common/text/compare.h"

namespace client::usagelog {
namespace {

using server::MemberKey;

constexpr std::int64_t kUnboundedHours = 473040000;
constexpr std::uint32_t kSpreadSeconds = 7200;

const wchar_t* FrequencyLetter(std::int32_t frequency) {
  switch (frequency) {
    case kReportDaily: return L"D";
    case kReportWeekly: return L"W";
    default: return L"N";
  }
}

// Local midnight `daysBack` days before the local day of `now`, plus `seconds`.
std::int64_t LocalDayStart(std::int64_t now, int daysBack, int seconds) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= daysBack;
  local.tm_hour = seconds / 3600;
  local.tm_min = seconds / 60 % 60;
  local.tm_sec = seconds % 60;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

std::int32_t ReportFrequencyFromLetter(const std::wstring& letter) {
  if (common::text::EqualsNoCase(letter, L"D")) return kReportDaily;
  if (common::text::EqualsNoCase(letter, L"W")) return kReportWeekly;
  return kReportNone;
}

std::int32_t GetEmailReportFrequency() {
  const std::wstring letter = server::ReadRegString(HKEY_LOCAL_MACHINE, MemberKey(), kReportFrequencyValue, L"");
  if (letter == L"D") return kReportDaily;
  if (letter == L"W") return kReportWeekly;
  return kReportNone;
}

SummaryReportSchedule::SummaryReportSchedule(std::wstring account, std::wstring password, std::int32_t frequency,
                                             ReportScheduleHooks hooks, NrvBKWCore::IRegistryHandler* registry,
                                             ReportScheduleStore store)
    : m_frequency(frequency),
      m_hooks(std::move(hooks)),
      m_registry(registry),
      m_memberKey(store.memberKey.empty() ? MemberKey() : std::move(store.memberKey)),
      m_record(store.householdFolder ? std::move(*store.householdFolder) : GetLogFolder()) {
  StoreSettings(account, password, frequency, false);
}

void SummaryReportSchedule::UpdateSettings(const std::wstring& account, const std::wstring& password,
                                           std::int32_t frequency) {
  StoreSettings(account, password, frequency, true);
}

void SummaryReportSchedule::StoreSettings(const std::wstring& account, const std::wstring& password,
                                          std::int32_t frequency, bool login) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_account = account;
    m_password = password;
    m_frequency = frequency;
  }
  const auto nextFor = [this](std::int32_t f) { return f == kReportNone ? 0 : ComputeNextReportTime(f); };
  const std::wstring stored = server::ReadRegString(HKEY_LOCAL_MACHINE, m_memberKey, kReportFrequencyValue, L"");
  const wchar_t* letter = FrequencyLetter(frequency);
  const bool memberChanged = !common::text::EqualsNoCase(stored, letter);
  if (memberChanged) server::WriteRegString(HKEY_LOCAL_MACHINE, m_memberKey, kReportFrequencyValue, letter, m_registry);
  const std::optional<ReportTimes> household = m_record.Read();
  if (!household || !IsBelievable(*household)) {
    // No household schedule to follow: the member's own, as a lone client
    // keeps it. The first run makes the household's record from it.
    if (memberChanged) SetMemberTime(m_nextReportTime, kNextReportTimeValue, nextFor(frequency));
    return;
  }
  // A start knows only the member's last login, which may be older than the
  // household's: only a login moves the household's schedule.
  if (!login) return;
  ChangeTimes([&](ReportTimes& times) {
    if (times.frequency == frequency) return false;
    times.frequency = frequency;
    times.next = nextFor(frequency);
    return true;
  });
}

bool SummaryReportSchedule::IsBelievable(const ReportTimes& times) {
  if (times.frequency == kReportNone) return true;
  return times.next <= m_hooks.now() + PeriodHours(times.frequency, false) * 3600 + kSpreadSeconds;
}

ReportTimes SummaryReportSchedule::MemberTimes() {
  ReportTimes times;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    times.frequency = m_frequency;
  }
  times.last = ReadTime(m_lastReportTime, kLastReportTimeValue);
  times.next = ReadTime(m_nextReportTime, kNextReportTimeValue);
  return times;
}

ReportTimes SummaryReportSchedule::CurrentTimes() {
  const std::optional<ReportTimes> household = m_record.Read();
  return household && IsBelievable(*household) ? *household : MemberTimes();
}

void SummaryReportSchedule::ChangeTimes(const std::function<bool(ReportTimes&)>& change) {
  std::lock_guard<std::mutex> hold(m_changeLock);
  ReportTimes times = CurrentTimes();
  if (!change(times)) return;
  if (m_record.Exists() && !m_record.Write(times)) {
    common::log::LWLogger::Instance().Log(common::log::kLevelError,
                                          L"SummaryReportSchedule: the household's schedule could not be written");
  }
  // The member's copy follows, so that she goes on from here should the
  // household's record be lost.
  if (ReadTime(m_lastReportTime, kLastReportTimeValue) != times.last) {
    SetMemberTime(m_lastReportTime, kLastReportTimeValue, times.last);
  }
  if (ReadTime(m_nextReportTime, kNextReportTimeValue) != times.next) {
    SetMemberTime(m_nextReportTime, kNextReportTimeValue, times.next);
  }
}

bool SummaryReportSchedule::IsReportDue() {
  const ReportTimes times = CurrentTimes();
  return times.frequency != kReportNone && times.next < m_hooks.now();
}

void SummaryReportSchedule::ForceReport() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_forced = true;
}

bool SummaryReportSchedule::IsForced() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_forced;
}

bool SummaryReportSchedule::MayRunBeside(const HouseholdReportRecord::Claim& claim, bool forced,
                                         std::int64_t next) {
  const HouseholdReportRecord::ClaimState state = claim.state();
  std::lock_guard<std::mutex> hold(m_lock);
  if (state != HouseholdReportRecord::ClaimState::kBusy) {
    m_busyClaim.reset();
    // Unavailable: no household to share the report with, or none that can
    // be claimed; better a second report than none.
    return true;
  }
  // The parent asked for this one: it is sent whoever runs the schedule.
  if (forced) return true;
  const std::int64_t now = m_hooks.now();
  if (!m_busyClaim || m_busyClaim->first != next) {
    m_busyClaim.emplace(next, now);
    return false;
  }
  if (now - m_busyClaim->second < kClaimPatienceSeconds) return false;
  common::log::LWLogger::Instance().Log(common::log::kLevelError,
                                        L"SummaryReportSchedule: another client's claim on the report has been held "
                                        L"for an hour; sending it without the claim");
  return true;
}

void SummaryReportSchedule::RunOnce() {
  std::wstring account, password;
  bool forced;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    account = m_account;
    password = m_password;
    forced = m_forced;
  }
  if ((m_hooks.stopRequested && m_hooks.stopRequested()) || account == kNoReportAccount) return;
  // Held until the run ends, so that no other client runs the household's
  // report meanwhile; one that finds it due after this run ends sees the
  // times this run stored.
  const HouseholdReportRecord::Claim claim = m_record.TryClaim();
  const ReportTimes times = CurrentTimes();
  if (!MayRunBeside(claim, forced, times.next)) return;
  if (times.next == 0 && times.last != 0) return;
  const std::int64_t now = m_hooks.now();
  if (!forced && times.next >= now) return;

  const ReportPeriod period = ComputeReportPeriod(times.frequency, forced, now);
  const std::optional<int> result = m_hooks.runReport(times.frequency, period, account, password);
  if (!result) {
    FinishReport(false);
    if (forced && m_hooks.showNote) m_hooks.showNote(kNoteNothingToReport);
    return;
  }
  // Any failure leaves everything as it was: the report is tried again.
  if (*result != 0) return;
  if (forced) {
    if (m_hooks.showNote) m_hooks.showNote(kNoteForcedReportSent);
    std::lock_guard<std::mutex> hold(m_lock);
    m_forced = false;
  } else {
    FinishReport(true);
  }
}

void SummaryReportSchedule::FinishReport(bool sent) {
  const std::int64_t now = m_hooks.now();
  bool forced;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    forced = m_forced;
  }
  ChangeTimes([&](ReportTimes& times) {
    times.last = sent ? now : 0;
    if (!forced) times.next = ComputeNextReportTime(times.frequency);
    return true;
  });
}

void SummaryReportSchedule::ClearSchedule() {
  ChangeTimes([](ReportTimes& times) {
    times.last = 0;
    times.next = 0;
    return true;
  });
  for (const wchar_t* name : {kReportFrequencyValue, kLastReportTimeValue, kNextReportTimeValue}) {
    server::DeleteRegValue(HKEY_LOCAL_MACHINE, m_memberKey, name, m_registry);
  }
}

std::int64_t SummaryReportSchedule::ReadTime(std::int64_t& cache, const wchar_t* name) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (cache == -1) cache = server::ReadRegDword(HKEY_LOCAL_MACHINE, m_memberKey, name, 0);
  return cache;
}

void SummaryReportSchedule::SetMemberTime(std::int64_t& cache, const wchar_t* name, std::int64_t time) {
  std::lock_guard<std::mutex> hold(m_lock);
  cache = time;
  // The stored value is unsigned 32-bit: a time past it is stored as its
  // largest value rather than wrapping to a time long gone.
  const DWORD stored = time < 0 ? 0 : time > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(time);
  server::WriteRegDword(HKEY_LOCAL_MACHINE, m_memberKey, name, stored, m_registry);
}

std::int64_t SummaryReportSchedule::GetLastReportTime() { return CurrentTimes().last; }
std::int64_t SummaryReportSchedule::GetNextReportTime() { return CurrentTimes().next; }
void SummaryReportSchedule::SetLastReportTime(std::int64_t time) {
  ChangeTimes([time](ReportTimes& times) {
    times.last = time;
    return true;
  });
}
void SummaryReportSchedule::SetNextReportTime(std::int64_t time) {
  ChangeTimes([time](ReportTimes& times) {
    times.next = time;
    return true;
  });
}

std::int64_t SummaryReportSchedule::PeriodHours(std::int32_t frequency, bool forced) {
  switch (frequency) {
    case kReportDaily: return 24;
    case kReportWeekly: return 168;
    case kReportNone: return forced ? 24 : kUnboundedHours;
    default: return kUnboundedHours;
  }
}

ReportPeriod SummaryReportSchedule::ComputeReportPeriod(std::int32_t frequency, bool forced, std::int64_t now) {
  ReportPeriod period;
  if (forced) {
    period.begin = now - PeriodHours(frequency, true) * 3600;
    period.end = now;
    return period;
  }
  period.end = LocalDayStart(now, 1, 23 * 3600 + 59 * 60 + 59);
  if (frequency == kReportDaily) period.begin = LocalDayStart(now, 1, 0);
  if (frequency == kReportWeekly) period.begin = LocalDayStart(now, 8, 0);
  return period;
}

std::int64_t SummaryReportSchedule::ComputeNextReportTime(std::int32_t frequency) {
  const std::time_t t = static_cast<std::time_t>(m_hooks.now() + PeriodHours(frequency, false) * 3600);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour -= 1;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) + m_hooks.random() % kSpreadSeconds;
}

}  // namespace client::usagelog
