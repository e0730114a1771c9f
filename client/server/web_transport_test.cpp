// The web-service road as a hostile network or a broken service would bend
// it: a redirect that leads the member's password elsewhere or down to plain
// HTTP, a server that answers a byte at a time, a reply of any size.
#include "client/server/web_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/server/testing/server_test_support.h"
#include "client/server/web_api_comms.h"
#include "platform/http/testing/loopback.h"
#include "platform/http/testing/stand_in_http_server.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_hooks_file.h"

namespace client::server {
namespace {

using platform::http::testing::Answer;
using platform::http::testing::MakeResponse;
using platform::http::testing::ReceivedRequest;
using platform::http::testing::StandInHttpServer;

constexpr std::chrono::seconds kGenerous{60};

// Connect-to entries leading each name and port to a loopback port.
void ConnectTo(const std::vector<std::pair<std::string, int>>& entries) {
  std::string text;
  for (const auto& [hostAndPort, port] : entries) {
    if (!text.empty()) text += ';';
    text += hostAndPort + ":127.0.0.1:" + std::to_string(port);
  }
  testkit::SetTestHook("ServiceConnectTo", text);
}

// An HTTP server that promises a long body and sends it one byte at a time,
// never falling silent long enough for a stall to be noticed.
class DrippingServer {
 public:
  DrippingServer() {
    m_listen = platform::http::testing::ListenOnLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~DrippingServer() {
    m_stop = true;
    m_waker.Wake();
    m_thread.join();
  }
  std::uint16_t port() const { return m_port; }

 private:
  void Run() {
    using platform::http::testing::WaitReadable;
    if (!WaitReadable(m_listen.get(), m_waker.fd(), kGenerous)) return;
    platform::http::testing::Fd client(::accept(m_listen.get(), nullptr, nullptr));
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos &&
           platform::http::testing::ReceiveSome(client.get(), request) > 0) {
    }
    if (!platform::http::testing::SendAll(client.get(), "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    while (!m_stop) {
      if (!platform::http::testing::SendAll(client.get(), "|")) return;
      // The pace, not a synchronisation: the client must give up whatever it is.
      if (WaitReadable(m_waker.fd(), -1, std::chrono::milliseconds(50))) return;
    }
  }

  std::uint16_t m_port = 0;
  platform::http::testing::Fd m_listen;
  platform::http::testing::Waker m_waker;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class WebTransportTest : public testing::StandInFixture {
 protected:
  // Over plain HTTP, as "UseHTTP" sends it, to the stand-in or `port`.
  void UsePlainHttp(int port) {
    testing::SetSettingDword(L"UseHTTP", 1);
    ForgetAllProductSettings();
    ConnectTo({{"services.kinshield.net:443", port}});
  }
};

// The login form carries the member's password: a redirect may lead it
// neither to another host nor from TLS down to plain HTTP, whatever the
// status (307 and 308 re-send the form). One within the service is followed.
TEST_F(WebTransportTest, CommandsFollowNoRedirectAwayFromTheServiceOrDownToPlainHttp) {
  StandInHttpServer elsewhere([](const ReceivedRequest&) { return Answer{MakeResponse(200, "OK", "|response|+ok<BR>")}; });
  const std::string port = std::to_string(elsewhere.port());
  const int secure = m_service->port();
  const auto plain = StartPlainService();

  const struct {
    const char* name;
    bool overTls;
    std::string redirect;
  } cases[] = {
      {"TLS down to HTTP, same host", true, "307 http://services.kinshield.net:" + port + "/2_0/commando.php?command=login"},
      {"TLS down to HTTP, 308", true, "308 http://services.kinshield.net:" + port + "/x"},
      {"HTTP to another host", false, "307 http://other.example:" + port + "/2_0/commando.php?command=login"},
      {"HTTP to another host, 302", false, "302 http://other.example:" + port + "/"},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM scripted_replies");
    Sql("INSERT INTO scripted_replies(command, response, redirect) VALUES('login', '', '" + c.redirect + "')");
    if (c.overTls) {
      testing::SetSettingDword(L"UseHTTP", 0);
      ForgetAllProductSettings();
      ConnectTo({{"services.kinshield.net:443", secure}, {"services.kinshield.net:" + port, elsewhere.port()}});
    } else {
      UsePlainHttp(plain->port());
      ConnectTo({{"services.kinshield.net:443", plain->port()}, {"other.example:" + port, elsewhere.port()}});
    }
    std::wstring reply;
    EXPECT_EQ(CWebAPIComms().Login(L"alice", L"alice-pass", reply, L"1.0", false), WAPI_Fail_EmptyReply) << c.name;
    EXPECT_TRUE(elsewhere.Requests().empty()) << c.name << ": " << elsewhere.Requests().front().body;
  }

  // Within the service, over TLS, the redirect is followed.
  Sql("DELETE FROM scripted_replies");
  Sql("INSERT INTO scripted_replies(command, response, redirect) VALUES('commtestold', '', "
      "'307 https://services.kinshield.net/2_0/commando.php?command=commtest')");
  testing::SetSettingDword(L"UseHTTP", 0);
  ForgetAllProductSettings();
  ConnectTo({{"services.kinshield.net:443", secure}});
  EXPECT_NE(PostWebApiCommand(L"commtestold", L"sid=5").find(L"|response|+"), std::wstring::npos);
  plain->Stop();
}

// A server that sends two bytes a second held a command for minutes, and a
// reply of 60 MB was read whole: a command ends at its deadline whatever the
// pace, and a reply beyond the cap is no reply.
TEST_F(WebTransportTest, ACommandEndsAtItsDeadlineAndAnOversizedReplyIsNoReply) {
  {
    DrippingServer dripping;
    UsePlainHttp(dripping.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PostWebApiCommand(L"login", L"sid=1", CommandLimits{500, 4u << 20}).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerous);
  }
  const std::string big(5u << 20, 'x');
  StandInHttpServer oversized([&](const ReceivedRequest&) { return Answer{MakeResponse(200, "OK", big)}; });
  UsePlainHttp(oversized.port());
  EXPECT_TRUE(PostWebApiCommand(L"login", L"sid=2").empty());
  const std::string fits(3u << 20, 'y');
  StandInHttpServer large([&](const ReceivedRequest&) { return Answer{MakeResponse(200, "OK", fits)}; });
  UsePlainHttp(large.port());
  EXPECT_EQ(PostWebApiCommand(L"login", L"sid=3").size(), fits.size() + 1);  // and the last line feed
}

}  // namespace
}  // namespace client::server
