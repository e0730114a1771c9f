#include "client/server/locale_names.h"
#include "common/text/compare.h"

#include <array>
#include <cstdlib>

namespace client::server {
namespace {

struct LocaleEntry {
  std::uint32_t lcid;
  const wchar_t* language;
  const wchar_t* country;
};

constexpr std::array<LocaleEntry, 27> kLocales{{
    {1028, L"zh", L"TW"}, {1029, L"cs", L"CZ"}, {1030, L"da", L"DK"}, {1031, L"de", L"DE"},
    {1032, L"el", L"GR"}, {1033, L"en", L"US"}, {1035, L"fi", L"FI"}, {1036, L"fr", L"FR"},
    {1038, L"hu", L"HU"}, {1040, L"it", L"IT"}, {1041, L"ja", L"JP"}, {1042, L"ko", L"KR"},
    {1043, L"nl", L"NL"}, {1044, L"nb", L"NO"}, {1045, L"pl", L"PL"}, {1046, L"pt", L"BR"},
    {1049, L"ru", L"RU"}, {1053, L"sv", L"SE"}, {1055, L"tr", L"TR"}, {2052, L"zh", L"CN"},
    {2057, L"en", L"GB"}, {2070, L"pt", L"PT"}, {3081, L"en", L"AU"}, {3082, L"es", L"ES"},
    {3084, L"fr", L"CA"}, {4105, L"en", L"CA"}, {2058, L"es", L"MX"},
}};

constexpr std::uint32_t kDefaultLcid = 1033;

}  // namespace

std::wstring LcidToLocaleName(std::uint32_t lcid) {
  for (const LocaleEntry& entry : kLocales) {
    if (entry.lcid == lcid) return std::wstring(entry.language) + L"-" + entry.country;
  }
  return L"-";
}

std::uint32_t LocaleNameToLcid(std::wstring_view name) {
  // A POSIX locale carries a code set and a modifier after the name.
  const std::size_t end = name.find_first_of(L".@");
  if (end != std::wstring_view::npos) name = name.substr(0, end);
  const std::size_t separator = name.find_first_of(L"-_");
  if (separator == std::wstring_view::npos) return 0;
  const std::wstring_view language = name.substr(0, separator);
  const std::wstring_view country = name.substr(separator + 1);
  for (const LocaleEntry& entry : kLocales) {
    if (common::text::EqualsNoCase(language, entry.language) && common::text::EqualsNoCase(country, entry.country)) return entry.lcid;
  }
  return 0;
}

std::uint32_t SystemLcid() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::string text(value);
    const std::uint32_t lcid = LocaleNameToLcid(std::wstring(text.begin(), text.end()));
    return lcid != 0 ? lcid : kDefaultLcid;
  }
  return kDefaultLcid;
}

}  // namespace client::server
