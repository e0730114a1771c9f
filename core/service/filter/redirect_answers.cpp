#include "core/service/filter/redirect_answers.h"

namespace core::service {
namespace {

constexpr std::string_view kFoundHead = "HTTP/1.1 302 Found\r\nLocation: ";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string PageLocation(const RedirectPageTexts& texts, std::string_view site) {
  std::string answer(kFoundHead);
  answer += texts.pageUrl;
  answer += "?lang=";
  answer += texts.locale;
  if (!texts.brand.empty()) {
    answer += "&brand=";
    answer += texts.brand;
  }
  answer += "&affid=";
  answer += texts.affId;
  answer += "&site=";
  AppendQueryValue(answer, site);
  return answer;
}

}  // namespace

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

std::string BuildDeniedPageAnswer(const RedirectPageTexts& texts, std::string_view site, std::string_view reason) {
  std::string answer = PageLocation(texts, site);
  answer += "&r=";
  AppendQueryValue(answer, reason);
  answer += kHeadEnd;
  return answer;
}

std::string BuildLoginPageAnswer(const RedirectPageTexts& texts, std::string_view site) {
  std::string answer = PageLocation(texts, site);
  answer += kHeadEnd;
  return answer;
}

std::string BuildPlainRedirectAnswer(std::string_view url) {
  std::string answer(kFoundHead);
  answer += url;
  answer += kHeadEnd;
  return answer;
}

}  // namespace core::service
