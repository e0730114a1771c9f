#include "platform/http/http_transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "platform/http/testing/stand_in_http_server.h"

namespace platform::http {
namespace {

using testing::Answer;
using testing::MakeResponse;
using testing::ReceivedRequest;
using testing::StandInHttpServer;

class CollectingSink : public BodySink {
 public:
  explicit CollectingSink(bool wantBody = true) : m_wantBody(wantBody) {}
  bool Begin(int status) override {
    ++begins;
    beganWith = status;
    return m_wantBody;
  }
  bool Write(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
  int begins = 0;
  int beganWith = -1;
  std::string body;

 private:
  bool m_wantBody;
};

StandInHttpServer::Handler Fixed(std::string bytes) {
  return [bytes](const ReceivedRequest&) { return Answer{bytes}; };
}

TEST(HttpTransfer, ReturnsFinalResponseAfterRedirects) {
  StandInHttpServer target(Fixed(MakeResponse(200, "OK", "final body", {"X-Final: yes"})));
  StandInHttpServer first(Fixed(MakeResponse(302, "Found", "moved", {"Location: " + target.Url("/end")})));
  HttpRequest request;
  request.url = first.Url("/start");
  CollectingSink sink;
  HttpResponse response = PerformHttp(request, &sink);
  EXPECT_EQ(response.error, 0u);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(sink.body, "final body");
  EXPECT_EQ(sink.begins, 1);
  EXPECT_TRUE(response.rawHeaders.starts_with("HTTP/1.1 200 OK\r\n")) << response.rawHeaders;
  EXPECT_NE(response.rawHeaders.find("X-Final: yes\r\n"), std::string::npos);
  EXPECT_TRUE(response.rawHeaders.ends_with("\r\n\r\n"));
}

TEST(HttpTransfer, PostAnswered302GoesOnAsGet) {
  StandInHttpServer target(Fixed(MakeResponse(200, "OK", "done")));
  StandInHttpServer first(Fixed(MakeResponse(302, "Found", "", {"Location: " + target.Url("/after")})));
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = first.Url("/form");
  request.body = "a=1&b=2";
  CollectingSink sink;
  EXPECT_EQ(PerformHttp(request, &sink).error, 0u);
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(first.Requests()[0].method, "POST");
  EXPECT_EQ(first.Requests()[0].body, "a=1&b=2");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].method, "GET");
}

TEST(HttpTransfer, AuthorizationIsNotRepeatedToAnotherHost) {
  StandInHttpServer other(Fixed(MakeResponse(200, "OK", "elsewhere")));
  const std::string otherUrl = "http://localhost:" + std::to_string(other.port()) + "/";
  StandInHttpServer first(Fixed(MakeResponse(301, "Moved", "", {"Location: " + otherUrl})));
  HttpRequest request;
  request.url = first.Url("/");
  request.headers = "Authorization: Basic dTpw\r\n\r\n";
  CollectingSink sink;
  EXPECT_EQ(PerformHttp(request, &sink).error, 0u);
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(first.Requests()[0].Header("Authorization"), "Basic dTpw");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Header("Authorization").has_value());
}

// A request that carries credentials follows redirects only on its own host:
// a 307 would re-send the body (a password) wherever it leads.
TEST(HttpTransfer, SameHostRedirectsNeverLeaveTheFirstHost) {
  StandInHttpServer target(Fixed(MakeResponse(200, "OK", "reached")));
  const struct {
    const char* name;
    std::string location;
    bool followed;
  } cases[] = {
      {"another host", "http://localhost:" + std::to_string(target.port()) + "/form", false},
      {"the same host, another port", target.Url("/form"), true},
  };
  for (const auto& c : cases) {
    const std::size_t before = target.Requests().size();
    StandInHttpServer first(Fixed(MakeResponse(307, "Temporary Redirect", "", {"Location: " + c.location})));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = first.Url("/form");
    request.body = "user=anna&password=secret";
    request.redirects = RedirectRule::SameHost;
    CollectingSink sink;
    const HttpResponse response = PerformHttp(request, &sink);
    EXPECT_EQ(response.error, c.followed ? 0u : ERROR_HTTP_REDIRECT_FAILED) << c.name;
    EXPECT_EQ(target.Requests().size(), before + (c.followed ? 1 : 0)) << c.name;
    EXPECT_EQ(sink.body, c.followed ? "reached" : "") << c.name;
  }
}

TEST(HttpTransfer, ProxyAuthorizationReachesOnlyAProxy) {
  const std::string headers = "Accept: */*\r\nProxy-Authorization: Basic cHU6cHA=\r\n\r\n";
  StandInHttpServer server(Fixed(MakeResponse(200, "OK", "direct")));
  HttpRequest direct;
  direct.url = server.Url("/");
  direct.headers = headers;
  EXPECT_EQ(PerformHttp(direct, nullptr).error, 0u);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(server.Requests()[0].Header("Proxy-Authorization").has_value());
  EXPECT_EQ(server.Requests()[0].Header("Accept"), "*/*");

  StandInHttpServer proxy(Fixed(MakeResponse(200, "OK", "via proxy")));
  HttpRequest proxied;
  proxied.url = "http://host.example/page";
  proxied.headers = headers;
  proxied.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  CollectingSink sink;
  EXPECT_EQ(PerformHttp(proxied, &sink).error, 0u);
  EXPECT_EQ(sink.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://host.example/page");
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
}

TEST(HttpTransfer, ProxyFromTheEnvironmentIsIgnored) {
  StandInHttpServer proxy(Fixed(MakeResponse(200, "OK", "from proxy")));
  StandInHttpServer server(Fixed(MakeResponse(200, "OK", "from server")));
  const std::string proxyUrl = proxy.Url("");
  ::setenv("http_proxy", proxyUrl.c_str(), 1);
  ::setenv("ALL_PROXY", proxyUrl.c_str(), 1);
  HttpRequest request;
  request.url = server.Url("/");
  CollectingSink sink;
  HttpResponse response = PerformHttp(request, &sink);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(response.error, 0u);
  EXPECT_EQ(sink.body, "from server");
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HttpTransfer, HeaderValuesCannotStartNewHeaderLines) {
  StandInHttpServer server(Fixed(MakeResponse(200, "OK", "")));
  HttpRequest request;
  request.url = server.Url("/");
  request.userAgent = "Mozilla\r\nX-Injected: 1";
  request.referer = "host\nX-Other: 2";
  request.noCache = true;
  EXPECT_EQ(PerformHttp(request, nullptr).error, 0u);
  ASSERT_EQ(server.Requests().size(), 1u);
  const ReceivedRequest got = server.Requests()[0];
  EXPECT_EQ(got.Header("User-Agent"), "MozillaX-Injected: 1");
  EXPECT_FALSE(got.Header("X-Injected").has_value());
  EXPECT_FALSE(got.Header("X-Other").has_value());
  EXPECT_EQ(got.Header("Pragma"), "no-cache");
  EXPECT_EQ(got.Header("Cache-Control"), "no-cache");
}

TEST(HttpTransfer, DeclinedBodyEndsTheTransferWithoutError) {
  StandInHttpServer server(Fixed(MakeResponse(404, "Not Found", std::string(100000, 'x'))));
  HttpRequest request;
  request.url = server.Url("/missing");
  CollectingSink sink(false);
  HttpResponse response = PerformHttp(request, &sink);
  EXPECT_EQ(response.error, 0u);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(sink.beganWith, 404);
  EXPECT_TRUE(sink.body.empty());
}

TEST(HttpTransfer, EmptyBodyStillBegins) {
  StandInHttpServer server(Fixed(MakeResponse(204, "No Content", "")));
  HttpRequest request;
  request.url = server.Url("/");
  CollectingSink sink;
  EXPECT_EQ(PerformHttp(request, &sink).error, 0u);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.beganWith, 204);
}

TEST(HttpTransfer, StalledServerEndsInTimeout) {
  struct Case {
    const char* name;
    std::string firstBytes;  // sent before the server falls silent
    Timeouts timeouts;
  };
  const Case cases[] = {
      {"no answer, transfer limit", "", {2000, 30000, 300}},
      {"no answer, receive limit", "", {2000, 1000, 30000}},
      {"half a body, transfer limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", {2000, 30000, 300}},
  };
  for (const Case& c : cases) {
    StandInHttpServer server([&](const ReceivedRequest&) { return Answer{c.firstBytes, true}; });
    HttpRequest request;
    request.url = server.Url("/");
    request.timeouts = c.timeouts;
    CollectingSink sink;
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response = PerformHttp(request, &sink);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.error, ERROR_INTERNET_TIMEOUT) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(HttpTransfer, ConnectionRefusedIsCannotConnect) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/";
  request.timeouts.connectMs = 2000;
  EXPECT_EQ(PerformHttp(request, nullptr).error, ERROR_INTERNET_CANNOT_CONNECT);
}

TEST(HttpTransfer, OversizedHeaderBlockIsRefused) {
  std::string response = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 5000; ++i) response += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
  response += "Content-Length: 0\r\n\r\n";
  StandInHttpServer server(Fixed(response));
  HttpRequest request;
  request.url = server.Url("/");
  HttpResponse result = PerformHttp(request, nullptr);
  EXPECT_EQ(result.error, ERROR_HTTP_INVALID_SERVER_RESPONSE);
  EXPECT_LE(result.rawHeaders.size(), 256u * 1024u);
}

}  // namespace
}  // namespace platform::http
