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

// Appends `value` as a query value the page reads back: letters, digits and
// "-._~" as they are, every other byte as "%" and two capital hex digits.
// So no CR, LF, blank or "&" of a site or a reason ever ends the header
// line or starts another parameter. (The socket filter's denied page uses
// it too.)
void AppendQueryValue(std::string& out, std::string_view value);

}  // namespace core::service
