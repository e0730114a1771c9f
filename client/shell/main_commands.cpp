#include "client/shell/main_commands.h"

#include <cwchar>

#include "client/shell/app_pages.h"

namespace client::shell {

std::wstring_view PortalPageOf(UINT command) {
  switch (command) {
    case kCmdPortalSupport: return L"support";
    case kCmdPortalFaq: return L"faq";
    case kCmdPortalRemote: return L"remote";
    case kCmdPortalTestSite: return L"testsite";
    case kCmdPortalSuggestions: return L"suggestions";
    case kCmdPortalHome: return L"home";
    default: return {};
  }
}

std::wstring PortalPageUrl(std::wstring_view host, std::wstring_view productId, float version, std::wstring_view page,
                           std::wstring_view locale) {
  wchar_t versionText[32];
  std::swprintf(versionText, std::size(versionText), L"%.1f", static_cast<double>(version));
  std::wstring url = L"http://" + std::wstring(host) + L"/toolbar.php?i=" + PercentEncodeUtf8(productId) + L"&v=" +
                     versionText + L"&p=" + std::wstring(page) + L"&lang=" + PercentEncodeUtf8(locale);
  if (url.size() > 1023) url.resize(1023);
  return url;
}

ForcedReportTurn NextForcedReport(std::uint32_t last, std::uint32_t count, std::uint32_t now) {
  if (now - last > kForcedReportWindowSeconds) return {1, true};
  const std::uint32_t next = count + 1;
  return {next, next <= kForcedReportsPerWindow};
}

}  // namespace client::shell
