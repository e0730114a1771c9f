#include "client/usagelog/usage_log_gate.h"

#include <cstdint>
#include <cwchar>
#include <string_view>

#include "client/server/registry_access.h"
#include "client/settings/data_file_check.h"
#include "client/settings/session_hooks.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_queue.h"
#include "client/usagelog/usage_logging_thread.h"
#include "common/text/compare.h"

namespace client::usagelog {

bool IsUnloggedFileType(const std::wstring& url) {
  const std::size_t dot = url.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring_view type = std::wstring_view(url).substr(dot + 1);
  for (const wchar_t* unlogged : {L"jpg", L"jpeg", L"png", L"gif", L"bmp", L"ico", L"css", L"js"}) {
    if (type == unlogged) return true;
  }
  return false;
}

bool IsRepeatedHost(settings::UsageLogSettings& switches, const CUsageLogRequestURL& record) {
  if (!switches.RepeatsCount() || record.m_blocked) return false;
  return switches.SeenHost(record.m_url.domain + L"." + record.m_url.tld);
}

bool IsRepeatedProgram(settings::UsageLogSettings& switches, const CUsageLogRequestApp& record) {
  if (!switches.RepeatsCount() || record.m_blocked) return false;
  const std::size_t comma = record.m_program.find(L',');
  return switches.SeenProgram(comma == std::wstring::npos ? record.m_program : record.m_program.substr(comma + 1));
}

bool ShouldLogRequest(settings::UsageLogSettings& switches, const CUsageLogRequest& record) {
  if (!switches.LoggingOn()) return false;
  switch (record.Kind()) {
    case UsageLog_URL: {
      const auto& url = static_cast<const CUsageLogRequestURL&>(record);
      bool candidate = !IsUnloggedFileType(url.m_url.raw);
      if (switches.LogEverything()) return candidate;
      // A new domain is remembered even when the categories reject it.
      if (candidate) candidate = !IsRepeatedHost(switches, url);
      if (url.m_maskText.empty() || url.m_maskText == L"0") return candidate && switches.LogUncategorised();
      if (common::text::EqualsNoCase(url.m_maskText, L"ovr")) return candidate;
      // Not a number reads as no category.
      const long long mask = std::wcstoll(url.m_maskText.c_str(), nullptr, 10);
      return candidate && (static_cast<std::uint64_t>(mask) & switches.CategoryMask()) != 0;
    }
    case UsageLog_Keyword:
      return true;
    case UsageLog_IM:
      return switches.LogInstantMessages();
    default:
      break;
  }
  if (switches.LogEverything()) return true;
  if (record.Kind() == UsageLog_App) {
    return switches.LogPrograms() && !IsRepeatedProgram(switches, static_cast<const CUsageLogRequestApp&>(record));
  }
  return true;
}

void SubmitUsageLogLine(settings::UsageLogSettings& switches, const CUsageLogRequest& record) {
  if (!ShouldLogRequest(switches, record)) return;
  // A line behind others is taken in the run that takes them: waking the
  // thread for each would cost its wait and its events a round each.
  bool alone = false;
  if (UsageLogQueue::Instance().Push(record.FormatLine(), &alone) && alone) WakeUsageLoggingThread();
}

void PurgeOldLogs(const settings::UsageLogSettings& switches) {
  PurgeLogFiles(GetLogFolder(), switches.DaysKept(), static_cast<std::int64_t>(settings::HookClientClock()));
}

void SetLogOnServer(bool on) {
  client::server::WriteRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"LogOnServer", on ? 1 : 0,
                                settings::GetSettingsRegistryHandler());
  SetUsageLoggingOnServer(on);
}

}  // namespace client::usagelog
