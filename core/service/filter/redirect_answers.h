// The answers the filter puts into a browser's connection in place of the
// server's: a "302 Found" to the product's denied page, to its login page,
// or to any URL (the safe-search rewrite). The values are inserted as they
// are, without escaping; the pages read them as given.
#pragma once

#include <string>
#include <string_view>

namespace core::service {

// What the denied and login answers carry besides the site.
struct RedirectPageTexts {
  std::string_view pageUrl;  // the denied page or the login page
  std::string_view locale;
  std::string_view brand;  // "&brand=" is left out while it is empty
  std::string_view affId;
};

// "HTTP/1.1 302 Found\r\nLocation: <page>?lang=<locale>[&brand=<brand>]
// &affid=<affid>&site=<site>&r=<reason>\r\n\r\n"
std::string BuildDeniedPageAnswer(const RedirectPageTexts& texts, std::string_view site, std::string_view reason);

// The same to the login page, without "&r=".
std::string BuildLoginPageAnswer(const RedirectPageTexts& texts, std::string_view site);

// "HTTP/1.1 302 Found\r\nLocation: <url>\r\n\r\n"
std::string BuildPlainRedirectAnswer(std::string_view url);

}  // namespace core::service
