#include "sockfilter/core/denied_page.h"

#include "core/service/filter/redirect_answers.h"

namespace sockfilter {

using core::service::AppendQueryValue;

std::string DeniedPageAnswer(const DeniedPage& page, std::string_view site, std::string_view reason) {
  if (site.size() > kDeniedSiteLimit) site = site.substr(0, kDeniedSiteCut);
  std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://";
  answer += page.host;
  answer += "/ksd.php?lang=";
  answer += page.language;
  if (page.affiliate > 0) answer += "&affid=" + std::to_string(page.affiliate);
  answer += "&site=";
  AppendQueryValue(answer, site);
  answer += "&r=";
  AppendQueryValue(answer, reason);
  answer += "\r\n\r\n";
  return answer;
}

std::string SearchRedirectAnswer(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return {};
  }
  return core::service::BuildPlainRedirectAnswer(url);
}

}  // namespace sockfilter
