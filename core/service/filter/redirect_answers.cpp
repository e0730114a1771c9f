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
  answer += site;
  return answer;
}

}  // namespace

std::string BuildDeniedPageAnswer(const RedirectPageTexts& texts, std::string_view site, std::string_view reason) {
  std::string answer = PageLocation(texts, site);
  answer += "&r=";
  answer += reason;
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
