#include "common/inet/url_parts.h"

#include <gtest/gtest.h>

namespace common::inet {
namespace {

TEST(UrlParts, ParsesTheParts) {
  struct Case {
    const wchar_t* url;
    const wchar_t* scheme;
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* host;
    std::uint16_t port;
    const wchar_t* object;
  };
  const Case cases[] = {
      {L"http://h.example/p?q#f", L"http", L"", L"", L"h.example", 80, L"/p?q#f"},
      {L"HTTPS://H:8443", L"https", L"", L"", L"H", 8443, L""},
      {L"ftp://u:p:w@host:2121/a b", L"ftp", L"u", L"p:w", L"host", 2121, L"/a b"},
      {L"ftp://a@b@host/x", L"ftp", L"a@b", L"", L"host", 21, L"/x"},  // the last "@" ends the login
      {L"http://h:/x", L"http", L"", L"", L"h", 80, L"/x"},
      {L"http://h?x=1", L"http", L"", L"", L"h", 80, L"?x=1"},
      {L"http://[fe80::1]:99/", L"http", L"", L"", L"[fe80::1]", 99, L"/"},
      {L"gopher://h/", L"gopher", L"", L"", L"h", 0, L"/"},
  };
  for (const Case& c : cases) {
    const auto parts = ParseUrl(c.url);
    ASSERT_TRUE(parts.has_value()) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->user, c.user) << c.url;
    EXPECT_EQ(parts->password, c.password) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->object, c.object) << c.url;
  }
}

TEST(UrlParts, RefusesWhatCannotNameAHost) {
  for (const wchar_t* url : {L"", L"http:/x", L"://h/", L"1http://h/", L"http:///x", L"http://u@/x",
                             L"http://h:0/", L"http://h:65536/", L"http://h:8o/", L"http://h:1:2/",
                             L"http://ho st/", L"http://h\u00e9/", L"http://h%41/", L"http://[::1/",
                             L"http://[g::1]/", L"http://[::1]x/", L"http://h\r\nX: y/"}) {
    EXPECT_FALSE(ParseUrl(url).has_value()) << url;
  }
}

TEST(UrlParts, RequestUrlEscapesWhatCurlWouldRefuse) {
  const auto parts = ParseUrl(L"http://user:pw@h:8080/a b/\u00e9?q=\"x\"&r=%41");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(ToRequestUrl(*parts), "http://h:8080/a%20b/%C3%A9?q=%22x%22&r=%41");
  EXPECT_EQ(ToRequestUrl(*ParseUrl(L"http://h")), "http://h:80/");
  EXPECT_EQ(ToRequestUrl(*ParseUrl(L"http://h?x")), "http://h:80/?x");
}

TEST(UrlParts, EscapePathKeepsOnlyPlainCharacters) {
  EXPECT_EQ(EscapePath(L"/pub/a-b_c.~d"), "/pub/a-b_c.~d");
  EXPECT_EQ(EscapePath(L"/a b%?#\r\n\u00e9"), "/a%20b%25%3F%23%0D%0A%C3%A9");
}

}  // namespace
}  // namespace common::inet
