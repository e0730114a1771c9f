#include "client/shell/app_pages.h"

#include <cwchar>

#include "common/inet/url_parts.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"
#include "platform/resources/res_address.h"
#include "platform/text/codec.h"

namespace client::shell {
namespace {

constexpr std::wstring_view kLinkScheme = L"bkwh://";

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsWebAddress(std::wstring_view url) {
  return common::text::StartsWithNoCase(url, L"http://") || common::text::StartsWithNoCase(url, L"https://");
}

}  // namespace

std::wstring PageAddress(const std::filesystem::path& modulePath, int page, std::wstring_view query) {
  std::wstring address = L"res://" + modulePath.wstring() + L"/" + std::to_wstring(page);
  if (!query.empty()) {
    address += L'?';
    address += query;
  }
  return address;
}

std::wstring PercentEncodeUtf8(std::wstring_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring encoded;
  for (const char c : platform::text::WideToUtf8(text)) {
    if (IsUnreserved(c)) {
      encoded += static_cast<wchar_t>(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += L'%';
    encoded += static_cast<wchar_t>(kHex[byte >> 4]);
    encoded += static_cast<wchar_t>(kHex[byte & 15]);
  }
  return encoded;
}

std::wstring StartPageQuery(const StartPageFacts& facts) {
  wchar_t numbers[160];
  std::swprintf(numbers, std::size(numbers), L"&affid=%d&version=%.1f&pliant_pkg_id=%d&eol=%d",
                static_cast<int>(facts.affId), static_cast<double>(facts.version),
                static_cast<int>(facts.pliantPkgId), static_cast<int>(facts.endOfLife));
  return L"loc=" + PercentEncodeUtf8(facts.locale) + L"&culture=" + PercentEncodeUtf8(facts.culture) + numbers;
}

std::wstring StartPageAddress(const std::filesystem::path& modulePath, const StartPageFacts& facts) {
  return PageAddress(modulePath, facts.endOfLife == 1 ? kPageStartEndOfLife : kPageStart, StartPageQuery(facts));
}

NavigationDecision DecideNavigation(std::wstring_view url, const NavigationScope& scope) {
  if (common::text::StartsWithNoCase(url, kLinkScheme)) {
    std::wstring target(url);
    for (std::size_t at = target.find(kLinkScheme); at != std::wstring::npos;
         at = target.find(kLinkScheme, at + 7)) {
      target.replace(at, kLinkScheme.size(), L"http://");
    }
    // Only a web address leaves for the browser: the opener would start
    // whatever program another scheme names.
    if (!IsWebAddress(target)) return {NavigationAction::Cancel, {}};
    return {NavigationAction::OpenOutside, std::move(target)};
  }
  if (url == L"about:blank") return {NavigationAction::Proceed, {}};
  if (platform::resources::IsResAddress(platform::text::WideToUtf8(url))) {
    const auto page = platform::resources::ParseResAddress(platform::text::WideToUtf8(url));
    if (page && page->module == scope.bundleModule) return {NavigationAction::Proceed, {}};
    return {NavigationAction::Cancel, {}};
  }
  if (IsWebAddress(url)) {
    const auto parts = common::inet::ParseUrl(url);
    if (!parts || !parts->user.empty() || !parts->password.empty()) return {NavigationAction::Cancel, {}};
    for (const std::wstring& host : scope.hosts) {
      if (!host.empty() && common::text::EqualsNoCase(parts->host, host)) return {NavigationAction::Proceed, {}};
    }
  }
  return {NavigationAction::Cancel, {}};
}

std::string SelfPostingForm(std::wstring_view action, const FormFields& fields) {
  std::wstring page =
      L"<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      L"<form method=\"post\" enctype=\"application/x-www-form-urlencoded\" accept-charset=\"UTF-8\" action=\"" +
      common::xml::XmlEscape(action, true) + L"\">";
  for (const auto& [name, value] : fields) {
    page += L"<input type=\"hidden\" name=\"" + common::xml::XmlEscape(name, true) + L"\" value=\"" +
            common::xml::XmlEscape(value, true) + L"\">";
  }
  page += L"</form><script>document.forms[0].submit();</script></body></html>";
  return platform::text::WideToUtf8(page);
}

}  // namespace client::shell
