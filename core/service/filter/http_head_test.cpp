#include "core/service/filter/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace core::service {
namespace {

struct UrlCase {
  const char* what;
  std::string request;
  bool ssl;
  std::string url;
};

TEST(RebuildRequestURLTest, BuildsTheUrlTheServerServes) {
  const std::string host990(990, 'h');
  const std::string target30 = "/" + std::string(29, 't');
  const std::string longHost(1500, 'a');
  const std::string target1100 = "/" + std::string(1099, 'x');
  const std::string other1100 = std::string(1100, 'o');
  const UrlCase cases[] = {
      {"host lower-cased, target case kept", "GET /Path/Page?Q=A HTTP/1.1\r\nHost: WWW.Example.COM\r\n\r\n", false,
       "http://www.example.com/Path/Page?Q=A"},
      {"the same on port 443", "GET /Path HTTP/1.1\r\nHost: WWW.Example.COM\r\n\r\n", true,
       "https://www.example.com/Path"},
      {"POST target ends before HTTP/", "POST /login.cgi HTTP/1.1\r\nHost: a.test\r\n\r\nuser=x", false,
       "http://a.test/login.cgi"},
      {"any method", "DELETE /item/7 HTTP/1.1\r\nHost: a.test\r\n\r\n", false, "http://a.test/item/7"},
      {"empty lines before the request", "\r\n\r\nGET /blocked.html HTTP/1.1\r\nHost: a.test\r\n\r\n", false,
       "http://a.test/blocked.html"},
      {"a trailing dot of the host dropped", "GET /x HTTP/1.1\r\nHost: Blocked.Test.:8080\r\n\r\n", false,
       "http://blocked.test:8080/x"},
      {"absolute target: its host, not Host's", "GET HTTP://Blocked.Test/X HTTP/1.1\r\nHost: ok.test\r\n\r\n",
       false, "http://blocked.test/X"},
      {"absolute target of https", "GET https://a.test:8443/p HTTP/1.0\r\n\r\n", false, "https://a.test:8443/p"},
      {"CONNECT: host and port", "CONNECT Blocked.Test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n", false,
       "http://blocked.test:443"},
      {"OPTIONS *: the site", "OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n", false, "http://a.test/"},
      {"no Host: the connection's address", "GET /blocked.html HTTP/1.0\r\n\r\n", false,
       "http://127.0.0.1:8080/blocked.html"},
      {"an empty Host: the connection's address", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", false,
       "http://127.0.0.1:8080/x"},
      {"Host without a blank, line end without CR", "GET /a HTTP/1.1\nHost:real.test\n\n", false,
       "http://real.test/a"},
      {"X-Forwarded-Host is no Host", "GET /a HTTP/1.1\r\nX-Forwarded-Host: o.test\r\nHost: real.test\r\n\r\n",
       false, "http://real.test/a"},
      {"host 990 keeps 10 of a 30-character target", "GET " + target30 + " HTTP/1.1\r\nHost: " + host990 + "\r\n\r\n",
       false, "http://" + host990 + target30.substr(0, 10)},
      {"a host over 1000 is cut to 1000", "GET /x HTTP/1.1\r\nHost: " + longHost + "\r\n\r\n", false,
       "http://" + longHost.substr(0, 1000)},
      {"a long target is cut to fit 1000", "GET " + target1100 + " HTTP/1.1\r\nHost: ab\r\n\r\n", false,
       "http://ab" + target1100.substr(0, 998)},
      {"a long absolute target is cut to 1023", "GET http://" + other1100 + " HTTP/1.1\r\n\r\n", false,
       ("http://" + other1100).substr(0, 1023)},
      // Heads a server may read otherwise give no URL (the framer refuses
      // them before the filter sees them).
      {"two blanks", "GET  /blocked.html HTTP/1.1\r\nHost: a.test\r\n\r\n", false, ""},
      {"no version", "GET /x\r\nHost: a.test\r\n\r\n", false, ""},
      {"a version in lower case", "GET /x http/1.1\r\nhost: a.test\r\n\r\n", false, ""},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: ok.test\r\nHost: blocked.test\r\n\r\n", false, ""},
      {"a head not complete", "GET /x HTTP/1.1\r\nHost: a.test", false, ""},
      {"empty request", "", false, ""},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(RebuildRequestURL(c.request, c.ssl, "127.0.0.1:8080"), c.url) << c.what;
  }
  EXPECT_EQ(AddressHost("::1", 80, false), "[::1]");
  EXPECT_EQ(AddressHost("10.0.0.1", 443, true), "10.0.0.1");
  EXPECT_EQ(AddressHost("10.0.0.1", 8443, true), "10.0.0.1:8443");
}

TEST(RebuildRequestURLTest, NeverReadsOutsideShortOrCutInput) {
  // Every prefix of a request: each must give a result without reading past
  // its end (the sanitizers watch).
  const std::string request = "GET /a/b HTTP/1.1\r\nHost: x.test\r\n\r\n";
  for (std::size_t n = 0; n <= request.size(); ++n) {
    const std::string cut = request.substr(0, n);
    const std::string url = RebuildRequestURL(cut, false);
    EXPECT_TRUE(url.empty() || url == "http://x.test/a/b") << n << ": " << url;
  }
  for (const char* odd : {" http/", "\nhost:", "GET  http/\n", "G http/\nhost:\n", "x /y HTTP/\nHOST:\r\n"}) {
    (void)RebuildRequestURL(odd, true);
  }
}

TEST(ClassifyHttpRequestTest, TakesTheMethodOfAWholeHead) {
  struct Case {
    std::string data;
    HttpRequestKind kind;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", HttpRequestKind::Get},
      {"POST /f HTTP/1.1\r\n\r\n", HttpRequestKind::Post},
      {"\r\nGET / HTTP/1.1\r\n\r\n", HttpRequestKind::Get},
      // "POST" in a GET's target or headers makes it no POST.
      {"GET /search?q=POST HTTP/1.1\r\nHost: a\r\n\r\n", HttpRequestKind::Get},
      {"HEAD / HTTP/1.1\r\n\r\n", HttpRequestKind::Other},
      {"OPTIONS * HTTP/1.1\r\n\r\n", HttpRequestKind::Other},
      {"CONNECT a.test:443 HTTP/1.1\r\n\r\n", HttpRequestKind::Other},
      {"name=GET&x=POST", HttpRequestKind::None},
      {"GET / HTTP/1.1\r\n", HttpRequestKind::None},
      {"", HttpRequestKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyHttpRequest(c.data), c.kind) << c.data;
}

TEST(ClassifyHttpResponseTest, ReadsTheStatusLineOnly) {
  struct Case {
    std::string response;
    HttpResponseStatus status;
  } cases[] = {
      {"HTTP/1.1 301 Moved Permanently\r\n", HttpResponseStatus::Redirect},
      {"HTTP/1.0 302 Found\r\n", HttpResponseStatus::Redirect},
      {"HTTP/0.9 302 Found\r\n", HttpResponseStatus::Redirect},
      {"HTTP/1.1 200 OK\r\n", HttpResponseStatus::Replaceable},
      {"HTTP/1.0 204 No Content\r\n", HttpResponseStatus::Replaceable},
      {"HTTP/1.1 403 Forbidden\r\n", HttpResponseStatus::Replaceable},
      {"HTTP/1.1 408 Request Timeout\r\n", HttpResponseStatus::Replaceable},
      {"HTTP/1.1 404 Not Found\r\n", HttpResponseStatus::Other},
      {"HTTP/1.1 303 See Other\r\n", HttpResponseStatus::Other},
      {"HTTP/1.1 500 Oops\r\n", HttpResponseStatus::Other},
      {"HTTP/2 200\r\n", HttpResponseStatus::NotAStatus},
      {"<html>HTTP/1.1 200 OK", HttpResponseStatus::NotAStatus},
      {"HTTP/1.1 2", HttpResponseStatus::NotAStatus},
      {"", HttpResponseStatus::NotAStatus},
      // A status text in a header or the body does not decide.
      {"HTTP/1.1 200 OK\r\nX-Note: HTTP/1.1 302\r\n\r\nHTTP/1.0 301", HttpResponseStatus::Replaceable},
      {"HTTP/1.1 404 Not Found\r\n\r\nsee HTTP/1.1 200", HttpResponseStatus::Other},
      // Interim answers are passed over.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", HttpResponseStatus::Replaceable},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\n", HttpResponseStatus::Redirect},
      {"HTTP/1.1 100 Continue\r\n", HttpResponseStatus::NotAStatus},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyHttpResponse(c.response), c.status) << c.response;
}

TEST(IsUrlBelowTest, StopsAtTheHostsEnd) {
  struct Case {
    const char* url;
    const char* base;
    bool below;
  } cases[] = {
      {"http://denied.test", "http://denied.test", true},
      {"http://denied.test/ksd.php?x", "http://denied.test", true},
      {"http://DENIED.test/", "http://denied.test", true},
      {"http://denied.test:8080/", "http://denied.test", true},
      {"http://denied.test?x", "http://denied.test", true},
      {"http://denied.test.evil.test/", "http://denied.test", false},
      {"http://denied.tester/", "http://denied.test", false},
      {"http://denied.tes", "http://denied.test", false},
      {"http://info.test/page", "http://info.test/", true},
      {"http://x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUrlBelow(c.url, c.base), c.below) << c.url << " / " << c.base;
}

}  // namespace
}  // namespace core::service
