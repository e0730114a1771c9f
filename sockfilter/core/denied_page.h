// The answers a preloaded program reads in place of a server's when the
// filter stops one of its requests: a "302 Found" to the product's denied
// page, or to the safe-search form of a search. Both end the connection:
// the filter closes it after the answer.
//
// The denied page's host, language tag and affiliate number are root's
// settings and go in as they are; the site and the reason come from the
// program's request and the client's answer and are percent-encoded (all
// but letters, digits and "-._~"), so that no CR, LF, blank or "&" of them
// ever ends the header line or adds a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sockfilter {

struct DeniedPage {
  std::string host;      // "DeniedURL": host and optional port of the denied page
  std::string language;  // "Locale": the page's language tag
  std::uint32_t affiliate = 0;

  // "http://" + host + "/": a request below it is never checked, so the
  // denied page always loads.
  std::string BaseUrl() const { return "http://" + host + "/"; }
};

// A site longer than this is cut to kDeniedSiteCut characters in the answer.
inline constexpr std::size_t kDeniedSiteLimit = 800;
inline constexpr std::size_t kDeniedSiteCut = 799;

// "HTTP/1.1 302 Found\r\nLocation: http://<host>/ksd.php?lang=<language>
// [&affid=<n>]&site=<site>&r=<reason>\r\n\r\n"; "&affid=" only for a
// number above 0.
std::string DeniedPageAnswer(const DeniedPage& page, std::string_view site, std::string_view reason);

// "HTTP/1.1 302 Found\r\nLocation: <url>\r\n\r\n"; empty when `url` holds a
// byte below 0x21 or DEL, which could end the header.
std::string SearchRedirectAnswer(std::string_view url);

}  // namespace sockfilter
