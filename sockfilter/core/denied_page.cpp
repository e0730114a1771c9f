#include "sockfilter/core/denied_page.h"

namespace sockfilter {

void AppendQueryValue(std::string& out, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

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
  std::string answer = "HTTP/1.1 302 Found\r\nLocation: ";
  answer += url;
  answer += "\r\n\r\n";
  return answer;
}

}  // namespace sockfilter
