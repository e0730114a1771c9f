#include "client/usagelog/summary_report_schedule.h"

#include <ctime>

#include "client/server/registry_access.h"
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
                                             ReportScheduleHooks hooks, NrvBKWCore::IRegistryHandler* registry)
    : m_frequency(frequency), m_hooks(std::move(hooks)), m_registry(registry) {
  UpdateSettings(account, password, frequency);
}

void SummaryReportSchedule::UpdateSettings(const std::wstring& account, const std::wstring& password,
                                           std::int32_t frequency) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_account = account;
    m_password = password;
    m_frequency = frequency;
  }
  const std::wstring stored = server::ReadRegString(HKEY_LOCAL_MACHINE, MemberKey(), kReportFrequencyValue, L"");
  const wchar_t* letter = FrequencyLetter(frequency);
  if (common::text::EqualsNoCase(stored, letter)) return;
  server::WriteRegString(HKEY_LOCAL_MACHINE, MemberKey(), kReportFrequencyValue, letter, m_registry);
  SetNextReportTime(frequency == kReportNone ? 0 : ComputeNextReportTime(frequency));
}

bool SummaryReportSchedule::IsReportDue() {
  std::int32_t frequency;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    frequency = m_frequency;
  }
  return frequency != kReportNone && GetNextReportTime() < m_hooks.now();
}

void SummaryReportSchedule::ForceReport() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_forced = true;
}

bool SummaryReportSchedule::IsForced() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_forced;
}

void SummaryReportSchedule::RunOnce() {
  std::wstring account, password;
  std::int32_t frequency;
  bool forced;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    account = m_account;
    password = m_password;
    frequency = m_frequency;
    forced = m_forced;
  }
  if ((m_hooks.stopRequested && m_hooks.stopRequested()) || account == kNoReportAccount) return;
  const std::int64_t next = GetNextReportTime();
  if (next == 0 && GetLastReportTime() != 0) return;
  const std::int64_t now = m_hooks.now();
  if (!forced && next >= now) return;

  const ReportPeriod period = ComputeReportPeriod(frequency, forced, now);
  const std::optional<int> result = m_hooks.runReport(frequency, period, account, password);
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
  SetLastReportTime(sent ? m_hooks.now() : 0);
  std::int32_t frequency;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_forced) return;
    frequency = m_frequency;
  }
  SetNextReportTime(ComputeNextReportTime(frequency));
}

void SummaryReportSchedule::ClearSchedule() {
  SetLastReportTime(0);
  SetNextReportTime(0);
  for (const wchar_t* name : {kReportFrequencyValue, kLastReportTimeValue, kNextReportTimeValue}) {
    server::DeleteRegValue(HKEY_LOCAL_MACHINE, MemberKey(), name, m_registry);
  }
}

std::int64_t SummaryReportSchedule::ReadTime(std::int64_t& cache, const wchar_t* name) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (cache == -1) cache = server::ReadRegDword(HKEY_LOCAL_MACHINE, MemberKey(), name, 0);
  return cache;
}

void SummaryReportSchedule::WriteTime(std::int64_t& cache, const wchar_t* name, std::int64_t time) {
  std::lock_guard<std::mutex> hold(m_lock);
  cache = time;
  // The stored value is unsigned 32-bit: a time past it is stored as its
  // largest value rather than wrapping to a time long gone.
  const DWORD stored = time < 0 ? 0 : time > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(time);
  server::WriteRegDword(HKEY_LOCAL_MACHINE, MemberKey(), name, stored, m_registry);
}

std::int64_t SummaryReportSchedule::GetLastReportTime() { return ReadTime(m_lastReportTime, kLastReportTimeValue); }
std::int64_t SummaryReportSchedule::GetNextReportTime() { return ReadTime(m_nextReportTime, kNextReportTimeValue); }
void SummaryReportSchedule::SetLastReportTime(std::int64_t time) {
  WriteTime(m_lastReportTime, kLastReportTimeValue, time);
}
void SummaryReportSchedule::SetNextReportTime(std::int64_t time) {
  WriteTime(m_nextReportTime, kNextReportTimeValue, time);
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
