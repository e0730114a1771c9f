#include "common/inet/internet_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "common/text/conversions.h"
#include "platform/http/testing/stand_in_http_server.h"
#include "tests/testkit/test_root.h"

namespace common::inet {
namespace {

using platform::http::testing::Answer;
using platform::http::testing::MakeResponse;
using platform::http::testing::ReceivedRequest;
using platform::http::testing::StandInHttpServer;

std::wstring Wide(const std::string& text) { return text::AnsiToWide(text); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A server with fixed answers by path; HEAD requests get the same status and
// headers without a body.
class Site {
 public:
  Site()
      : m_server([this](const ReceivedRequest& request) {
          const std::string path = request.target.substr(0, request.target.find('?'));
          const bool head = request.method == "HEAD";
          std::lock_guard guard(m_lock);
          auto it = m_pages.find(path);
          if (it == m_pages.end()) return Answer{MakeResponse(404, "Not Found", "no such page", {}, head)};
          const Page& page = it->second;
          if (page.stall) return Answer{"", true};
          return Answer{MakeResponse(page.status, "Reason", page.body, page.headers, head)};
        }) {}

  void Add(const std::string& path, int status, std::string body, std::vector<std::string> headers = {}) {
    std::lock_guard guard(m_lock);
    m_pages[path] = Page{status, std::move(body), std::move(headers), false};
  }
  void AddStall(const std::string& path) {
    std::lock_guard guard(m_lock);
    m_pages[path] = Page{0, "", {}, true};
  }
  std::wstring Url(const std::string& path) const { return Wide(m_server.Url(path)); }
  std::vector<ReceivedRequest> Requests() const { return m_server.Requests(); }
  ReceivedRequest Last() const { return m_server.Requests().back(); }
  std::uint16_t port() const { return m_server.port(); }

 private:
  struct Page {
    int status;
    std::string body;
    std::vector<std::string> headers;
    bool stall;
  };
  std::mutex m_lock;
  std::map<std::string, Page> m_pages;
  StandInHttpServer m_server;
};

class InternetAccessTest : public ::testing::Test {
 protected:
  InternetAccessTest() {
    access.m_ConnectTimeoutMs = 2000;
    access.m_ReceiveTimeoutMs = 2000;
    access.m_TransferTimeoutMs = 5000;
  }

  CInternetAccess access;
  std::int32_t status = -1;
  std::wstring statusText;
};

TEST_F(InternetAccessTest, GetUrlReadsTheBodyAsAnsiWithEveryByte) {
  Site site;
  site.Add("/page", 200, std::string("caf\xe9 \0after nul", 16));
  std::wstring result;
  EXPECT_TRUE(access.GetUrl(site.Url("/page"), result, status, statusText));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(statusText, L"Successful");
  EXPECT_EQ(result, std::wstring(L"caf\u00e9 \0after nul", 16));
  EXPECT_EQ(access.m_Context, 1u);
}

TEST_F(InternetAccessTest, GetUrlSendsTheRequestHeaders) {
  Site site;
  site.Add("/p", 200, "x");
  access.m_User = L"us";
  access.m_Password = L"pw";
  access.m_ProxyAuthScheme = L"basic";
  access.m_ProxyUser = L"pu";
  std::wstring result;
  ASSERT_TRUE(access.GetUrl(site.Url("/p"), result, status, statusText));
  ReceivedRequest request = site.Last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("Accept"), "*/*");
  EXPECT_EQ(request.Header("Authorization"), "Basic dXM6cHc=");
  EXPECT_EQ(request.Header("User-Agent"), "Mozilla");
  EXPECT_EQ(request.Header("Pragma"), "no-cache");
  // Without a proxy the proxy's credentials stay home.
  EXPECT_FALSE(request.Header("Proxy-Authorization").has_value());

  access.m_UseCache = TRUE;
  access.m_Agent = L"Kinshield/1";
  ASSERT_TRUE(access.GetUrl(site.Url("/p"), result, status, statusText));
  request = site.Last();
  EXPECT_FALSE(request.Header("Pragma").has_value());
  EXPECT_FALSE(request.Header("Cache-Control").has_value());
  EXPECT_EQ(request.Header("User-Agent"), "Kinshield/1");
  EXPECT_EQ(access.m_Context, 2u);
}

TEST_F(InternetAccessTest, UrlWithoutSchemeGoesOutAsHttpThroughTheProxy) {
  Site proxy;
  proxy.Add("http://host.example/page", 200, "from proxy");
  access.m_Proxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
  access.m_ProxyAuthScheme = L"basic";
  access.m_ProxyUser = L"pu";
  access.m_ProxyPassword = L"pp";
  std::wstring result;
  EXPECT_TRUE(access.GetUrl(L"  host.example/page ", result, status, statusText));
  EXPECT_EQ(result, L"from proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Last().target, "http://host.example/page");
  EXPECT_EQ(proxy.Last().Header("Proxy-Authorization"), "Basic cHU6cHA=");

  access.m_ProxyAuthScheme = L"Basic";  // not the exact lower-case text
  EXPECT_TRUE(access.GetUrl(L"host.example/page", result, status, statusText));
  EXPECT_FALSE(proxy.Last().Header("Proxy-Authorization").has_value());
}

// Without m_Proxy the user's proxy settings decide, as the system's
// preconfigured proxy; m_Proxy, when set, wins over them.
TEST_F(InternetAccessTest, TheEnvironmentsProxyIsUsedUnlessOneIsSet) {
  Site fromEnvironment;
  fromEnvironment.Add("http://host.example/env", 200, "via the environment's proxy");
  Site named;
  named.Add("http://host.example/env", 200, "via the named proxy");
  struct EnvironmentProxy {
    explicit EnvironmentProxy(const std::string& url) { ::setenv("http_proxy", url.c_str(), 1); }
    ~EnvironmentProxy() { ::unsetenv("http_proxy"); }
  } environment("http://127.0.0.1:" + std::to_string(fromEnvironment.port()) + "/");
  access.m_ProxyAuthScheme = L"basic";
  access.m_ProxyUser = L"pu";
  access.m_ProxyPassword = L"pp";

  std::wstring result;
  EXPECT_TRUE(access.GetUrl(L"host.example/env", result, status, statusText)) << statusText;
  EXPECT_EQ(result, L"via the environment's proxy");
  ASSERT_EQ(fromEnvironment.Requests().size(), 1u);
  EXPECT_EQ(fromEnvironment.Last().target, "http://host.example/env");
  EXPECT_EQ(fromEnvironment.Last().Header("Proxy-Authorization"), "Basic cHU6cHA=");

  access.m_Proxy = L"127.0.0.1:" + std::to_wstring(named.port());
  EXPECT_TRUE(access.GetUrl(L"host.example/env", result, status, statusText)) << statusText;
  EXPECT_EQ(result, L"via the named proxy");
  EXPECT_EQ(named.Requests().size(), 1u);
  EXPECT_EQ(fromEnvironment.Requests().size(), 1u);
}

TEST_F(InternetAccessTest, UrlStartingWithSlashGetsOnlyHttpColon) {
  Site proxy;
  proxy.Add("http://host.example/x", 200, "ok");
  access.m_Proxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
  std::wstring result;
  EXPECT_TRUE(access.GetUrl(L"//host.example/x", result, status, statusText));
  EXPECT_EQ(result, L"ok");
  EXPECT_EQ(proxy.Last().target, "http://host.example/x");
}

TEST_F(InternetAccessTest, HttpStatusesMapToTheirStatus) {
  struct Case {
    int http;
    std::int32_t status;
    const wchar_t* text;
  };
  const Case cases[] = {
      {200, 0, L"Successful"},       {204, 0, L"Successful"},     {304, 0, L"Successful"},
      {400, 3, L"Connection failed"}, {401, 3, L"Connection failed"}, {403, 6, L"Not authorized"},
      {404, 5, L"Not found"},        {407, 6, L"Not authorized"}, {500, 3, L"Connection failed"},
      {503, 3, L"Connection failed"},
  };
  Site site;
  for (const Case& c : cases) site.Add(std::string("/").append(std::to_string(c.http)), c.http, "body");
  for (const Case& c : cases) {
    const std::wstring url = site.Url(std::string("/").append(std::to_string(c.http)));
    std::wstring result = L"caller's";
    EXPECT_EQ(access.GetUrl(url, result, status, statusText), c.status == 0) << c.http;
    EXPECT_EQ(status, c.status) << c.http;
    EXPECT_EQ(statusText, c.text) << c.http;
    // A failed request leaves the caller's text alone.
    EXPECT_EQ(result, c.status == 0 ? (c.http == 204 || c.http == 304 ? L"" : L"body") : L"caller's") << c.http;

    std::wstring posted = L"caller's";
    access.PostForm(url, L"a=1", posted, status, statusText);
    EXPECT_EQ(status, c.status) << "POST " << c.http;
  }
}

TEST_F(InternetAccessTest, RefusedUrls) {
  struct Case {
    const wchar_t* url;
    std::int32_t getStatus;
    std::int32_t postStatus;
    std::int32_t postToFileStatus;
  };
  const Case cases[] = {
      {L"", 2, 1, 1},  // only the GET and HEAD operations test for an empty URL
      {L"https://127.0.0.1/x", 1, 1, 3},
      {L"ftp://127.0.0.1/x", 1, 1, 3},
      {L"http://bad host/x", 1, 1, 1},
      {L"http:/x", 1, 1, 1},
  };
  const std::filesystem::path file = testkit::MakeTempDir("refused") / "out.bin";
  for (const Case& c : cases) {
    std::wstring result = L"caller's";
    EXPECT_FALSE(access.GetUrl(c.url, result, status, statusText));
    EXPECT_EQ(status, c.getStatus) << c.url;
    EXPECT_FALSE(access.HeadUrl(c.url, result, status, statusText));
    EXPECT_EQ(status, c.getStatus) << c.url;
    EXPECT_FALSE(access.GetResponseHeaders(c.url, result, status, statusText));
    EXPECT_EQ(status, c.getStatus) << c.url;
    EXPECT_FALSE(access.GetUrlToFile(c.url, file.wstring(), status, statusText));
    EXPECT_EQ(status, c.getStatus) << c.url;
    EXPECT_FALSE(access.PostForm(c.url, L"a=1", result, status, statusText));
    EXPECT_EQ(status, c.postStatus) << c.url;
    EXPECT_FALSE(access.PostFormToFile(c.url, L"a=1", file.wstring(), status, statusText));
    EXPECT_EQ(status, c.postToFileStatus) << c.url;
    EXPECT_EQ(result, L"caller's") << c.url;
  }
  EXPECT_EQ(access.m_Context, 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(InternetAccessTest, UnreachableAndStalledServersFailAsConnectionFailed) {
  const std::wstring refused =
      L"http://127.0.0.1:" + std::to_wstring(platform::http::testing::UnusedLoopbackPort()) + L"/";
  std::wstring result;
  EXPECT_FALSE(access.GetUrl(refused, result, status, statusText));
  EXPECT_EQ(status, 3);

  Site site;
  site.AddStall("/stall");
  access.m_TransferTimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(access.GetUrl(site.Url("/stall"), result, status, statusText));
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(access.HeadUrl(site.Url("/stall"), result, status, statusText));
  EXPECT_EQ(status, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(InternetAccessTest, HeadUrlGivesHeadersOnlyForFailures) {
  Site site;
  site.Add("/here", 200, "body", {"X-Probe: 1"});
  access.m_User = L"us";
  std::wstring result = L"caller's";
  EXPECT_TRUE(access.HeadUrl(site.Url("/here"), result, status, statusText));
  EXPECT_EQ(result, L"");
  EXPECT_EQ(site.Last().method, "HEAD");
  EXPECT_FALSE(site.Last().Header("Authorization").has_value());

  EXPECT_FALSE(access.HeadUrl(site.Url("/gone"), result, status, statusText));
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(result.starts_with(L"HTTP/1.1 404 Not Found\r\n")) << result;
  EXPECT_TRUE(result.ends_with(L"\r\n\r\n"));
}

TEST_F(InternetAccessTest, ResponseHeadersFillTheTableUpToItsSize) {
  std::vector<std::string> headers = {"Content-Type: text/plain"};
  for (int i = 0; i < 119; ++i) headers.push_back("X-Filler-" + std::to_string(i) + ":  v" + std::to_string(i) + " ");
  Site site;
  site.Add("/many", 200, "", headers);
  site.Add("/denied", 403, "");
  std::wstring result;
  ASSERT_TRUE(access.GetResponseHeaders(site.Url("/many"), result, status, statusText));
  EXPECT_EQ(access.m_HeaderCount, CInternetAccess::kMaxHeaders);
  EXPECT_EQ(access.m_RawHeaders, result);
  EXPECT_TRUE(result.starts_with(L"HTTP/1.1 200 Reason\r\n"));
  std::wstring value;
  EXPECT_TRUE(access.GetHeaderValue(L"content-type:", value));
  EXPECT_EQ(value, L"text/plain");
  EXPECT_TRUE(access.GetHeaderValue(L"X-Filler-98", value));
  EXPECT_EQ(value, L"v98");
  EXPECT_FALSE(access.GetHeaderValue(L"X-Filler-99", value));  // the 101st line

  // Whatever the HTTP status, the headers are the result.
  EXPECT_TRUE(access.GetResponseHeaders(site.Url("/denied"), result, status, statusText));
  EXPECT_TRUE(result.starts_with(L"HTTP/1.1 403"));
  EXPECT_EQ(access.m_RawHeaders, result);

  // A failure keeps the last raw headers and empties the table.
  const std::wstring kept = access.m_RawHeaders;
  access.m_TransferTimeoutMs = 300;
  site.AddStall("/stall");
  EXPECT_FALSE(access.GetResponseHeaders(site.Url("/stall"), result, status, statusText));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(access.m_RawHeaders, kept);
  EXPECT_EQ(access.m_HeaderCount, 0);
  EXPECT_FALSE(access.GetHeaderValue(L"Content-Type", value));
}

TEST_F(InternetAccessTest, PostFormSendsTheFormAndTheHostAsReferer) {
  Site site;
  site.Add("/form", 200, "thanks");
  access.m_User = L"us";
  access.m_Password = L"pw";
  const std::wstring longForm = L"k=" + std::wstring(3000, L'v') + L"&w=\u0141";
  std::wstring result;
  ASSERT_TRUE(access.PostForm(site.Url("/form"), longForm, result, status, statusText));
  EXPECT_EQ(result, L"thanks");
  const ReceivedRequest request = site.Last();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "k=" + std::string(3000, 'v') + "&w=A");  // the low 8 bits of each character
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.Header("Referer"), "127.0.0.1");
  EXPECT_EQ(request.Header("Authorization"), "Basic dXM6cHc=");
  EXPECT_FALSE(request.Header("Expect").has_value());

  const std::filesystem::path file = testkit::MakeTempDir("post") / "answer.html";
  ASSERT_TRUE(access.PostFormToFile(site.Url("/form"), L"a=1", file.wstring(), status, statusText));
  EXPECT_EQ(ReadFile(file), "thanks");
  EXPECT_EQ(site.Last().body, "a=1");
  EXPECT_FALSE(site.Last().Header("Referer").has_value());
}

TEST_F(InternetAccessTest, DownloadsToFile) {
  Site site;
  const std::string image = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(70000, '\x7f');
  site.Add("/img.png", 200, image);
  site.Add("/empty", 200, "");
  const std::filesystem::path folder = testkit::MakeTempDir("download");

  const std::filesystem::path file = folder / "img.png";
  { std::ofstream(file) << "old content that is longer than nothing"; }
  ASSERT_TRUE(access.GetUrlToFile(site.Url("/img.png"), file.wstring(), status, statusText));
  EXPECT_EQ(ReadFile(file), image);
  EXPECT_EQ(site.Last().Header("Pragma"), "no-cache");
  EXPECT_EQ(access.m_Context, 1u);

  const std::filesystem::path empty = folder / "empty.bin";
  ASSERT_TRUE(access.GetUrlToFile(site.Url("/empty"), empty.wstring(), status, statusText));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(InternetAccessTest, DownloadToFileFailures) {
  Site site;
  site.Add("/data", 200, std::string(50000, 'd'));
  const std::filesystem::path folder = testkit::MakeTempDir("download-fail");
  struct Case {
    const char* name;
    std::string path;
    std::filesystem::path localPath;
    std::int32_t status;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"404: no file is made", "/missing", folder / "missing.bin", 5, L"Not found"},
      {"cannot create", "/data", folder / "no-such-folder" / "x.bin", 7, L"Disk/file error"},
      {"disk full while writing", "/data", "/dev/full", 113, L"CInternetAccess error 113"},
      {"empty path", "/data", "", 2, L"Invalid parameter"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(access.GetUrlToFile(site.Url(c.path), c.localPath.wstring(), status, statusText)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(statusText, c.text) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.bin"));

  // The form variant reports every file failure but creation as a failed connection.
  EXPECT_FALSE(access.PostFormToFile(site.Url("/data"), L"a", L"/dev/full", status, statusText));
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(access.PostFormToFile(site.Url("/data"), L"a", (folder / "nope" / "x").wstring(), status, statusText));
  EXPECT_EQ(status, 7);
}

TEST_F(InternetAccessTest, RedirectIsFollowed) {
  Site target;
  target.Add("/final", 200, "arrived");
  Site first;
  first.Add("/old", 301, "moved", {"Location: " + text::WideToAnsi(target.Url("/final"))});
  std::wstring result;
  EXPECT_TRUE(access.GetUrl(first.Url("/old"), result, status, statusText));
  EXPECT_EQ(result, L"arrived");
}

}  // namespace
}  // namespace common::inet
