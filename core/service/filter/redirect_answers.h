// The answers the filter puts into a browser's connection in place of the
// server's: a "302 Found" to the product's denied page, to its login page,
// or to any URL (the safe-search rewrite). The site and the reason come
// from the request and the client: they are percent-encoded (all but
// letters, digits and "-._~"), so that neither can end the header or add a
// parameter. The other values are the product's settings, inserted as they
// are.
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
// &affid=<affid>&site=<site, encoded>&r=<reason, encoded>\r\n\r\n"
std::string BuildDeniedPageAnswer(const RedirectPageTexts& texts, std::string_view site, std::string_view reason);

// The same to the login page, without "&r=".
std::string BuildLoginPageAnswer(const RedirectPageTexts& texts, std::string_view site);

// "HTTP/1.1 302 Found\r\nLocation: <url>\r\n\r\n"
std::string BuildPlainRedirectAnswer(std::string_view url);

}  // namespace core::service
