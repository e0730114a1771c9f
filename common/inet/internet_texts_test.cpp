#include <gtest/gtest.h>

#include <string>

#include "common/inet/internet_access.h"

namespace common::inet {
namespace {

TEST(InternetTexts, StatusTexts) {
  const std::pair<std::int32_t, const wchar_t*> cases[] = {
      {0, L"Successful"},
      {1, L"Invalid URL"},
      {2, L"Invalid parameter"},
      {3, L"Connection failed"},
      {4, L"Timed out"},
      {5, L"Not found"},
      {6, L"Not authorized"},
      {7, L"Disk/file error"},
      {8, L"CInternetAccess error 8"},
      {106, L"CInternetAccess error 106"},
      {-1, L"CInternetAccess error -1"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(CInternetAccess::GetStatusText(status), text) << status;
}

TEST(InternetTexts, HttpStatusTexts) {
  const std::pair<std::int32_t, const wchar_t*> cases[] = {
      {200, L"OK, request succeeded"},
      {201, L"OK, new resource created."},
      {202, L"Request accepted but processing not completed."},
      {204, L"OK, but no content to return."},
      {301, L"Requested resource has been assigned a new permanent URL."},
      {302, L"Requested resource restrIdes temporarily under a different URL."},
      {304, L"Document has not been modified."},
      {400, L"Bad request."},
      {401, L"Unauthorized; request requires user authentication."},
      {403, L"Forbidden for unspecified reason."},
      {404, L"Not Found."},
      {407, L"Unauthorized; reject by proxy server."},
      {500, L"Internal server error."},
      {501, L"Not implemented."},
      {502, L"Bad gateway; invalid response from gateway or upstream server."},
      {503, L"Service temporarily unavailable."},
      {418, L"Error 418"},
      {0, L"Error 0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(CInternetAccess::GetHttpStatusText(code), text) << code;
}

TEST(InternetTexts, EncodeBase64PadsTheLastGroup) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"", L""},
      {L"u:p", L"dTpw"},          // 3: no padding
      {L"us:p", L"dXM6cA=="},     // one more than a multiple of 3: "=="
      {L"us:pw", L"dXM6cHc="},    // two more: "="
      {L"Aladdin:open sesame", L"QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {L"\u0141\u00e9", L"Qek="},  // low 8 bits of each character: 0x41, 0xE9
      {L"\xff\xfe\xfd", L"//79"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(CInternetAccess::EncodeBase64(text), encoded) << encoded;
}

TEST(InternetTexts, RequestHeaders) {
  struct Case {
    const wchar_t* scheme;
    const wchar_t* proxyUser;
    const wchar_t* user;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"", L"", L"", L"Accept: */*\r\n\r\n"},
      {L"", L"", L"us", L"Accept: */*\r\nAuthorization: Basic dXM6cHc=\r\n\r\n"},
      {L"basic", L"pu", L"us",
       L"Accept: */*\r\nProxy-authorization: Basic cHU6cHA=\r\nAuthorization: Basic dXM6cHc=\r\n\r\n"},
      {L"basic", L"", L"", L"Accept: */*\r\n\r\n"},
      {L"Basic", L"pu", L"", L"Accept: */*\r\n\r\n"},  // only the exact lower-case scheme
      {L"digest", L"pu", L"", L"Accept: */*\r\n\r\n"},
  };
  for (const Case& c : cases) {
    CInternetAccess access;
    access.m_ProxyAuthScheme = c.scheme;
    access.m_ProxyUser = c.proxyUser;
    access.m_ProxyPassword = L"pp";
    access.m_User = c.user;
    access.m_Password = L"pw";
    EXPECT_EQ(access.BuildRequestHeaders(), c.expected) << c.scheme << "/" << c.proxyUser << "/" << c.user;
  }
}

TEST(InternetTexts, UrlPreparationHostAndFolder) {
  struct Case {
    const wchar_t* url;
    const wchar_t* prepared;
    const wchar_t* server;
    const wchar_t* folder;
  };
  const Case cases[] = {
      {L"host.example/page", L"http://host.example/page", L"host.example", L"/page/"},
      {L"  host.example/a/b.html \r\n", L"http://host.example/a/b.html", L"host.example", L"/a/"},
      {L"//host.example/dir/", L"http://host.example/dir/", L"host.example", L"/dir/"},
      {L"/page", L"http:/page", L"", L""},
      {L"http://user:pw@Host.Example:8080", L"http://user:pw@Host.Example:8080", L"Host.Example", L"/"},
      {L"http://h/a.b/c/d", L"http://h/a.b/c/d", L"h", L"/a.b/c/"},
      {L"http://h/x?q=1.5", L"http://h/x?q=1.5", L"h", L"/"},
      {L"ftp://files.example/pub/f.zip", L"ftp://files.example/pub/f.zip", L"files.example", L"/pub/"},
      {L"http://[::1]:81/v/i.png", L"http://[::1]:81/v/i.png", L"[::1]", L"/v/"},
      {L"", L"http://", L"", L""},
      {L"host.example:8080/page", L"host.example:8080/page", L"", L""},  // has a ":", so no scheme is added
      {L"http://bad host/", L"http://bad host/", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CInternetAccess::PrepareUrl(c.url), c.prepared) << c.url;
    EXPECT_EQ(CInternetAccess::GetServerFromUrl(c.url), c.server) << c.url;
    EXPECT_EQ(CInternetAccess::GetUrlFolder(c.url), c.folder) << c.url;
  }
}

TEST(InternetTexts, ParseHttpStatusLine) {
  struct Case {
    const wchar_t* text;
    bool found;
    std::int32_t code;
    const wchar_t* statusText;
  };
  const Case cases[] = {
      {L"HTTP/1.0 404 Not Found\r\n", true, 404, L"Not Found."},
      {L"garbage before HTTP/1.0 200 OK", true, 200, L"OK, request succeeded"},
      {L"HTTP Error 503 from proxy", true, 503, L"Service temporarily unavailable."},
      {L"HTTP/1.1 200 OK", false, 0, L""},  // only the 1.0 form is recognised
      {L"HTTP/1.0 20", true, 20, L"Error 20"},
      {L"HTTP/1.0 abc", true, 0, L"Error 0"},
      {L"", false, 0, L""},
  };
  for (const Case& c : cases) {
    std::int32_t code = -7;
    std::wstring text = L"stale";
    EXPECT_EQ(CInternetAccess::ParseHttpStatusLine(c.text, code, text), c.found) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(text, c.statusText) << c.text;
  }
}

TEST(InternetTexts, HeaderLookupIgnoresCaseAndTrailingColon) {
  CInternetAccess access;
  access.m_HeaderCount = 3;
  access.m_HeaderNames[0] = L"Server";
  access.m_HeaderValues[0] = L"stand-in";
  access.m_HeaderNames[1] = L"Content-Type";
  access.m_HeaderValues[1] = L"text/html";
  access.m_HeaderNames[2] = L"content-type";
  access.m_HeaderValues[2] = L"second";
  access.m_HeaderNames[3] = L"Beyond";  // past the count
  access.m_HeaderValues[3] = L"hidden";

  std::wstring value = L"stale";
  EXPECT_TRUE(access.GetHeaderValue(L"content-type:", value));
  EXPECT_EQ(value, L"text/html");
  EXPECT_TRUE(access.GetHeaderValue(L"SERVER", value));
  EXPECT_EQ(value, L"stand-in");
  EXPECT_FALSE(access.GetHeaderValue(L"Beyond", value));
  EXPECT_EQ(value, L"");
  value = L"stale";
  EXPECT_FALSE(access.GetHeaderValue(L"Content", value));
  EXPECT_EQ(value, L"");
}

TEST(InternetTexts, HeaderLookupNeverReadsPastTheTable) {
  CInternetAccess access;
  for (int i = 0; i < CInternetAccess::kMaxHeaders; ++i) access.m_HeaderNames[static_cast<std::size_t>(i)] = L"h";
  std::wstring value;
  for (std::int32_t count : {-5, 500, 0x7FFFFFFF}) {
    access.m_HeaderCount = count;
    EXPECT_FALSE(access.GetHeaderValue(L"missing", value)) << count;
  }
}

}  // namespace
}  // namespace common::inet
