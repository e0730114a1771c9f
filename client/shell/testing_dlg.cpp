#include "client/shell/testing_dlg.h"

#include <ctime>
#include <cwchar>

#include "client/settings/session_hooks.h"
#include "client/shell/dialog_template.h"
#include "client/usagelog/summary_report_schedule.h"
#include "client/usagelog/summary_report_thread.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {

namespace {

constexpr const char* kIdFrequency = "1128";
constexpr const char* kIdLast = "1125";
constexpr const char* kIdNext = "1126";
constexpr const char* kIdClock = "1131";
constexpr const char* kIdDate = "1129";
constexpr const char* kIdTime = "1130";
constexpr const char* kIdSet = "1127";
constexpr const char* kIdForce = "1099";
constexpr const char* kIdFinish = "1132";
constexpr const char* kIdClear = "1134";

std::tm Local(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

client::usagelog::CSummaryEmailReport* Report() { return client::usagelog::GetSummaryEmailReport(); }

}  // namespace

TestingHost InstalledTestingHost() {
  TestingHost host;
  host.frequency = [] { return client::usagelog::GetEmailReportFrequency(); };
  host.clientClock = [] { return client::settings::HookClientClock(); };
  host.running = [] { return Report() != nullptr; };
  host.lastReportTime = [] { return Report() != nullptr ? Report()->GetLastReportTime() : 0; };
  host.nextReportTime = [] { return Report() != nullptr ? Report()->GetNextReportTime() : 0; };
  host.setNextReportTime = [](std::int64_t time) {
    if (Report() != nullptr) Report()->SetNextReportTime(time);
  };
  host.forceReport = [] {
    if (Report() != nullptr) Report()->ForceReport();
  };
  host.finishPeriod = [] {
    if (Report() != nullptr) Report()->FinishPeriod();
  };
  host.clearSchedule = [] {
    if (Report() != nullptr) Report()->ClearSchedule();
  };
  return host;
}

std::wstring ReportFrequencyText(std::int32_t frequency) {
  return frequency == 1 ? L"Daily" : frequency == 2 ? L"Weekly" : L"Never";
}

std::wstring ReportTimeText(std::int64_t time) {
  if (time == 0) return L"Unknown";
  const std::tm local = Local(time);
  wchar_t text[64] = {};
  std::wcsftime(text, 64, L"%m/%d/%Y %I:%M:%S %p", &local);
  return text;
}

std::int64_t NextFullHour(std::int64_t now) {
  std::tm local = Local(now);
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_hour += 1;  // 24 rolls over to the next day's midnight
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

CTestingDlg::Shown CTestingDlg::Values() const {
  Shown shown;
  shown.frequency = ReportFrequencyText(m_host.frequency ? m_host.frequency() : 0);
  const bool running = Running();
  shown.lastReport = ReportTimeText(running && m_host.lastReportTime ? m_host.lastReportTime() : 0);
  shown.nextReport = ReportTimeText(running && m_host.nextReportTime ? m_host.nextReportTime() : 0);
  const std::int64_t clock = m_host.clientClock ? m_host.clientClock() : 0;
  const std::tm local = Local(clock);
  wchar_t text[64] = {};
  std::wcsftime(text, 64, L"%m/%d/%Y %I:%M:%S %p", &local);
  shown.clientClock = text;
  return shown;
}

bool CTestingDlg::SetNextReport(std::int64_t time) {
  if (!Running() || !m_host.setNextReportTime) return false;
  m_host.setNextReportTime(time);
  return true;
}

bool CTestingDlg::Force() {
  if (!Running() || !m_host.forceReport) return false;
  m_host.forceReport();
  return true;
}

bool CTestingDlg::Finish() {
  if (!Running() || !m_host.finishPeriod) return false;
  m_host.finishPeriod();
  return true;
}

bool CTestingDlg::Clear() {
  if (!Running() || !m_host.clearSchedule) return false;
  m_host.clearSchedule();
  return true;
}

int CTestingDlg::DoModal() {
  auto window = LoadDialogTemplate(kTemplateTesting, DialogProductName());
  if (window == nullptr) return platform::ui::IDCANCEL;
  auto refresh = [&] {
    const Shown shown = Values();
    window->SetText(kIdFrequency, shown.frequency);
    window->SetText(kIdLast, shown.lastReport);
    window->SetText(kIdNext, shown.nextReport);
    window->SetText(kIdClock, shown.clientClock);
  };
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::tm today = Local(now);
  platform::ui::SetCalendarDate(*window, kIdDate, {today.tm_year + 1900, today.tm_mon + 1, today.tm_mday});
  const std::tm hour = Local(NextFullHour(now));
  wchar_t hourText[16] = {};
  std::swprintf(hourText, 16, L"%02d:%02d:%02d", hour.tm_hour, hour.tm_min, hour.tm_sec);
  window->SetText(kIdTime, hourText);
  refresh();
  window->OnClicked(kIdSet, [&] {
    const auto date = platform::ui::GetCalendarDate(*window, kIdDate);
    int h = 0, m = 0, s = 0;
    if (date && std::swscanf(window->GetText(kIdTime).c_str(), L"%d:%d:%d", &h, &m, &s) >= 2) {
      std::tm local{};
      local.tm_year = date->year - 1900;
      local.tm_mon = date->month - 1;
      local.tm_mday = date->day;
      local.tm_hour = h;
      local.tm_min = m;
      local.tm_sec = s;
      local.tm_isdst = -1;
      const std::time_t time = std::mktime(&local);
      if (time != static_cast<std::time_t>(-1)) SetNextReport(static_cast<std::int64_t>(time));
    }
    refresh();
  });
  window->OnClicked(kIdForce, [&] {
    Force();
    refresh();
  });
  window->OnClicked(kIdFinish, [&] {
    Finish();
    refresh();
  });
  window->OnClicked(kIdClear, [&] {
    Clear();
    refresh();
  });
  window->OnClicked(kIdOk, [&] { window->EndModal(platform::ui::IDOK); });
  window->Show();
  return RunDialogModal(kTemplateTesting, *window);
}

}  // namespace client::shell
