#include "client/settings/usage_log_settings.h"

#include <cstdint>
#include <optional>

#include "client/settings/usage_log_hooks.h"
#include "common/text/compare.h"

namespace client::settings {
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
  // A settings text without a usable number of days must not purge every
  // member's history but today's: a number that a 32-bit count cannot hold
  // (negative, or 2^32 and more, which would wrap to a few days) keeps the
  // default too.
  const auto days = LeadingNumber(prefs.GetString(L"|logdays|"));
  m_daysKept = days && *days >= 0 && *days <= std::int64_t{UINT32_MAX} ? static_cast<std::uint32_t>(*days)
                                                                         : kDefaultDaysKept;
  HookUsageLogSwitchesRead(*this);
}

bool UsageLogSettings::Seen(std::vector<std::wstring>& list, const std::wstring& key) {
  for (const std::wstring& seen : list) {
    if (common::text::EqualsNoCase(seen, key)) return true;
  }
  list.push_back(key);
  return false;
}

}  // namespace client::settings
