#include "client/usagelog/usage_log_settings.h"

#include <cstdint>
#include <cwchar>
#include <optional>

#include "client/server/registry_access.h"
#include "client/settings/data_file_check.h"
#include "client/settings/session_hooks.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_queue.h"
#include "client/usagelog/usage_logging_thread.h"
#include "common/text/compare.h"

namespace client::usagelog {
namespace {

constexpr std::size_t kLoggingSwitches = 4;

bool SwitchAt(const std::wstring& value, std::size_t position) {
  return position < value.size() && value[position] == L'Y';
}

// Leading blanks, an optional sign and decimal digits; nothing without
// digits.
std::optional<std::int64_t> LeadingNumber(const std::wstring& text) {
  std::size_t at = text.find_first_not_of(L" \t");
  if (at == std::wstring::npos) return std::nullopt;
  bool negative = false;
  if (text[at] == L'-' || text[at] == L'+') negative = text[at++] == L'-';
  std::int64_t value = 0;
  bool digits = false;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    digits = true;
    if (value < (std::int64_t{1} << 40)) value = value * 10 + (text[at] - L'0');
  }
  if (!digits) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

void UsageLogSettings::ParsePrefs(const common::fieldtext::PrefsText& prefs) {
  m_seenHosts.clear();
  m_seenPrograms.clear();
  m_categoryMask = prefs.GetMask64(L"|logmask|");
  const std::wstring logging = prefs.GetString(L"|logging|");
  if (logging.size() < kLoggingSwitches) throw common::fieldtext::PrefsValueError();
  m_loggingOn = SwitchAt(logging, 0);
  m_logEverything = SwitchAt(logging, 1);
  m_logPrograms = SwitchAt(logging, 2);
  m_logUncategorised = SwitchAt(logging, 3);
  m_logOnServer = SwitchAt(logging, 4);
  m_verbose = prefs.GetBool(L"|logverbose|");
  m_logInstantMessages = prefs.GetBool(L"|logim|");
  SetLogOnServer(m_logOnServer);
  // A settings text without a usable number of days must not purge every
  // member's history but today's: a number that a 32-bit count cannot hold
  // (negative, or 2^32 and more, which would wrap to a few days) keeps the
  // default too.
  const auto days = LeadingNumber(prefs.GetString(L"|logdays|"));
  m_daysKept = days && *days >= 0 && *days <= std::int64_t{UINT32_MAX} ? static_cast<std::uint32_t>(*days)
                                                                         : kDefaultDaysKept;
  PurgeOldLogs();
}

bool UsageLogSettings::IsUnloggedFileType(const std::wstring& url) {
  const std::size_t dot = url.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring_view type = std::wstring_view(url).substr(dot + 1);
  for (const wchar_t* unlogged : {L"jpg", L"jpeg", L"png", L"gif", L"bmp", L"ico", L"css", L"js"}) {
    if (type == unlogged) return true;
  }
  return false;
}

bool UsageLogSettings::Seen(std::vector<std::wstring>& list, const std::wstring& key) {
  for (const std::wstring& seen : list) {
    if (common::text::EqualsNoCase(seen, key)) return true;
  }
  list.push_back(key);
  return false;
}

bool UsageLogSettings::IsRepeatedHost(const CUsageLogRequestURL& record) {
  if (!RepeatsCount() || record.m_blocked) return false;
  return Seen(m_seenHosts, record.m_url.domain + L"." + record.m_url.tld);
}

bool UsageLogSettings::IsRepeatedProgram(const CUsageLogRequestApp& record) {
  if (!RepeatsCount() || record.m_blocked) return false;
  const std::size_t comma = record.m_program.find(L',');
  return Seen(m_seenPrograms, comma == std::wstring::npos ? record.m_program : record.m_program.substr(comma + 1));
}

bool UsageLogSettings::ShouldLogRequest(const CUsageLogRequest& record) {
  if (!m_loggingOn) return false;
  switch (record.Kind()) {
    case UsageLog_URL: {
      const auto& url = static_cast<const CUsageLogRequestURL&>(record);
      bool candidate = !IsUnloggedFileType(url.m_url.raw);
      if (m_logEverything) return candidate;
      // A new domain is remembered even when the categories reject it.
      if (candidate) candidate = !IsRepeatedHost(url);
      if (url.m_maskText.empty() || url.m_maskText == L"0") return candidate && m_logUncategorised;
      if (common::text::EqualsNoCase(url.m_maskText, L"ovr")) return candidate;
      // Not a number reads as no category.
      const long long mask = std::wcstoll(url.m_maskText.c_str(), nullptr, 10);
      return candidate && (static_cast<std::uint64_t>(mask) & m_categoryMask) != 0;
    }
    case UsageLog_Keyword:
      return true;
    case UsageLog_IM:
      return m_logInstantMessages;
    default:
      break;
  }
  if (m_logEverything) return true;
  if (record.Kind() == UsageLog_App) {
    return m_logPrograms && !IsRepeatedProgram(static_cast<const CUsageLogRequestApp&>(record));
  }
  return true;
}

void UsageLogSettings::SubmitUsageLogLine(const CUsageLogRequest& record) {
  if (!ShouldLogRequest(record)) return;
  // A line behind others is taken in the run that takes them: waking the
  // thread for each would cost its wait and its events a round each.
  bool alone = false;
  if (UsageLogQueue::Instance().Push(record.FormatLine(), &alone) && alone) WakeUsageLoggingThread();
}

void UsageLogSettings::PurgeOldLogs() const {
  PurgeLogFiles(GetLogFolder(), m_daysKept, static_cast<std::int64_t>(settings::HookClientClock()));
}

void SetLogOnServer(bool on) {
  client::server::WriteRegDword(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"LogOnServer", on ? 1 : 0,
                                settings::GetSettingsRegistryHandler());
  SetUsageLoggingOnServer(on);
}

}  // namespace client::usagelog
