// How the core decides a filtered user's web requests on real connections,
// end to end (the relay, the engine, the plug-in, the filter, the user's fake
// client): every request of a connection is decided however its bytes are
// cut into segments or put together, a blocked request never reaches the
// server, the denied answer ends the connection and carries the site and the
// reason encoded, search engines are held to their safe form, and IPv6
// connections are decided like IPv4 ones.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/e2e/core_e2e_support.h"

namespace {

using namespace e2e;

const std::string kSecret = "secret page";
// The origins' addresses (loopback is not filtered).
constexpr const char* kOrigin = platform::netfilter::testing::kOriginIpv4;
constexpr const char* kOrigin6 = platform::netfilter::testing::kOriginIpv6;
const std::string kBracketed6 = "http://[" + std::string(kOrigin6) + "]";

std::string Get(const std::string& path, std::uint16_t port) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + std::string(kOrigin) + ":" + std::to_string(port) +
         "\r\nAccept: */*\r\n\r\n";
}

std::size_t Served(const testkit::HttpServer& server, const std::string& request) {
  std::size_t count = 0;
  for (const std::string& line : server.Requests()) count += line == request ? 1 : 0;
  return count;
}

// A small server on the origin's IPv6 address: every request gets one page; or, with
// `hangUp`, every connection is closed at once (a TLS site whose
// certificate cannot be read).
class Ipv6Server {
 public:
  explicit Ipv6Server(std::uint16_t port = 0, bool hangUp = false) : m_hangUp(hangUp) {
    m_listener.Reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, kOrigin6, &address.sin6_addr);
    address.sin6_port = htons(port);
    int one = 1;
    setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener.Get(), 16) != 0) {
      m_listener.Reset();
      return;
    }
    socklen_t length = sizeof address;
    getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin6_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~Ipv6Server() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool ok() const { return m_listener.Valid(); }
  std::uint16_t port() const { return m_port; }
  int requests() const { return m_requests.load(); }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd p{m_listener.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      platform::UniqueFd accepted(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) continue;
      if (m_hangUp) continue;  // closed at once
      const int fd = accepted.Get();
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !m_stop) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        ++m_requests;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSecret.size()) + "\r\nConnection: close\r\n\r\n" + kSecret;
        [[maybe_unused]] ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  const bool m_hangUp;
  platform::UniqueFd m_listener;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

void ExpectOnlyTheDeniedAnswer(const std::string& output) {
  EXPECT_EQ(output.rfind("HTTP/1.1 302 Found\r\nLocation: http", 0), 0u) << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
}

class RequestDecisionsTest : public CoreTrafficTest {
 protected:
  std::vector<std::string> MoreClientRules() const override {
    return {"--regex", ".*/gone-blocked\\.html.*=>Y cat&cat=3,#",
            "--regex", ".*/spaced\\.html.*=>Y two words&x=1#",
            "--exact", std::string("PX:fetchsearchterms=>") + kOrigin + ",q=%s,1,safe=active\xC3\xBF"};
  }
  std::uint16_t port() const { return m_at.server->port(); }
};

// The request head in two segments, cut anywhere in its request line or
// Host header: the whole head is decided, and the blocked request never
// reaches the server. An allowed request cut the same way still passes.
TEST_F(RequestDecisionsTest, ARequestHeadInTwoSegmentsIsDecidedWhole) {
  const std::string ok = Get("/ok.html", port());
  const std::string blocked = Get("/blocked.html", port());
  for (const std::size_t cut : {1, 4, 8, 16, 26, 30, 40}) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    const std::size_t served = Served(*m_at.server, "GET /blocked.html");
    const auto result = SendInParts(m_at.uid, kOrigin, port(),
                                    {ok.substr(0, cut), ok.substr(cut), blocked.substr(0, cut), blocked.substr(cut)},
                                    "0.2");
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("<html>ok page</html>"), std::string::npos) << result.output;
    const std::size_t denied = result.output.find("HTTP/1.1 302 Found\r\nLocation: http");
    EXPECT_NE(denied, std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(kSecret), std::string::npos) << result.output;
    EXPECT_EQ(Served(*m_at.server, "GET /blocked.html"), served) << "the blocked request reached the server";
  }
}

// Several requests in one write, or in writes with no gap: each is decided,
// in order; the allowed one's answer comes first, then the denied answer.
TEST_F(RequestDecisionsTest, PipelinedRequestsAreEachDecidedInOrder) {
  const std::string ok = Get("/ok.html", port());
  const std::string blocked = Get("/blocked.html", port());
  struct Case {
    const char* what;
    std::vector<std::string> parts;
  } const cases[] = {
      {"one write", {ok + blocked}},
      {"two writes without a gap", {ok, blocked}},
      {"blocked between two allowed ones", {ok + blocked + ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t served = Served(*m_at.server, "GET /blocked.html");
    const auto result = SendInParts(m_at.uid, kOrigin, port(), c.parts, "0");
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.output;
    const std::size_t page = result.output.find("<html>ok page</html>");
    const std::size_t denied = result.output.find("HTTP/1.1 302 Found\r\nLocation: http");
    EXPECT_NE(page, std::string::npos) << result.output;
    EXPECT_NE(denied, std::string::npos) << result.output;
    EXPECT_LT(page, denied) << result.output;
    // Nothing after the denied answer: the connection ended with it.
    EXPECT_EQ(result.output.find("HTTP/1.1", denied + 1), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(kSecret), std::string::npos) << result.output;
    EXPECT_EQ(Served(*m_at.server, "GET /blocked.html"), served) << "the blocked request reached the server";
  }
}

// The denied answer ends the connection: a second request for the blocked
// page on the same kept-alive connection gets nothing.
TEST_F(RequestDecisionsTest, TheDeniedAnswerEndsTheConnection) {
  const std::string blocked = Get("/blocked.html", port());
  const std::size_t served = Served(*m_at.server, "GET /blocked.html");
  PausingHttpClient client(m_at.uid, port(), blocked, blocked);
  ExpectOnlyTheDeniedAnswer(client.WaitForFirstAnswer());
  const auto outcome = client.Continue();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.second, "");
  EXPECT_EQ(Served(*m_at.server, "GET /blocked.html"), served) << "the blocked request reached the server";
}

// A blocked request whose page the server does not have, then an allowed
// one: the allowed page is delivered, never replaced by the old block.
TEST_F(RequestDecisionsTest, AnAllowedRequestAfterABlockedOneGetsItsPage) {
  const auto result =
      RunAs(m_at.uid, {"/usr/bin/curl", "-s", "-i", "--max-time", "15", Url(m_at, "/gone-blocked.html"), Url(m_at, "/ok.html")},
            Environment());
  EXPECT_EQ(result.exitCode, 0) << result.output;
  ExpectOnlyTheDeniedAnswer(result.output);
  const std::size_t second = result.output.find("HTTP/1.1 200 OK\r\n");
  EXPECT_NE(second, std::string::npos) << result.output;
  EXPECT_NE(result.output.find("<html>ok page</html>", second), std::string::npos) << result.output;
}

// The site and the reason go into the denied answer's Location encoded: no
// blank, "&" or line end of theirs ends the header or adds a parameter.
TEST_F(RequestDecisionsTest, TheDeniedAnswerCarriesSiteAndReasonEncoded) {
  const auto result = CurlBlocked(m_at.uid, Url(m_at, "/spaced.html?a=1&b=2"));
  ExpectOnlyTheDeniedAnswer(result.output);
  const std::string site =
      "&site=http%3A%2F%2F" + std::string(kOrigin) + "%3A" + std::to_string(port()) + "%2Fspaced.html%3Fa%3D1%26b%3D2&r=";
  const std::size_t at = result.output.find(site);
  ASSERT_NE(at, std::string::npos) << result.output;
  const std::string reason = result.output.substr(at + site.size(), result.output.find("\r\n", at) - at - site.size());
  EXPECT_EQ(reason, "two%20words%26x%3D1") << result.output;
  EXPECT_EQ(result.output.find("\r\n\r\n"), result.output.find("\r\n", at)) << result.output;
}

// A search of a listed engine that asks for an unsafe search gets the safe
// form instead, the unsafe parameter gone.
TEST_F(RequestDecisionsTest, ASearchIsRedirectedToItsSafeFormOnly) {
  const auto result = CurlBlocked(m_at.uid, Url(m_at, "/search?safe=off&q=cats"));
  EXPECT_EQ(result.output.rfind("HTTP/1.1 302 Found\r\nLocation: " + Url(m_at, "/search?q=cats&safe=active") + "\r\n\r\n",
                                0),
            0u)
      << result.output;
  EXPECT_EQ(Served(*m_at.server, "GET /search?safe=off&q=cats"), 0u) << "the search reached the server";
}

class Ipv6DecisionsTest : public RequestDecisionsTest {
 protected:
  std::vector<std::string> MoreClientRules() const override {
    // Encrypted sites are asked about; the one on the IPv6 origin is
    // blocked.
    return {"--exact", "PX:categorizessl=>PX:Y", "--regex", ".*http://\\[2001:db8::1\\].*=>Y ssl#"};
  }
};

// IPv6 connections are decided like IPv4 ones: a blocked page over HTTP
// gets the denied answer, and an encrypted site is asked about by its
// address.
TEST_F(Ipv6DecisionsTest, Ipv6ConnectionsAreDecidedByTheirAddress) {
  Ipv6Server web;
  ASSERT_TRUE(web.ok());
  const std::string url = kBracketed6 + ":" + std::to_string(web.port()) + "/blocked.html";
  const auto blocked = RunAs(m_at.uid, {"/usr/bin/curl", "-g", "-s", "-i", "--max-time", "5", url}, Environment());
  ExpectOnlyTheDeniedAnswer(blocked.output);
  EXPECT_EQ(web.requests(), 0);

  Ipv6Server tls(443, true);
  ASSERT_TRUE(tls.ok());
  const auto encrypted =
      RunAs(m_at.uid, {"/usr/bin/curl", "-g", "-s", "-k", "--max-time", "5", "https://[" + std::string(kOrigin6) + "]/"}, Environment());
  EXPECT_NE(encrypted.exitCode, 0);
  // The site question names the address itself (no certificate name could
  // be had), not the request URL of the first connection.
  const std::string questions = Questions();
  bool askedByAddress = false;
  for (std::size_t at = questions.find(kBracketed6); at != std::string::npos; at = questions.find(kBracketed6, at + 1)) {
    const std::size_t after = at + kBracketed6.size();
    askedByAddress = askedByAddress || after == questions.size() || questions[after] != ':';
  }
  EXPECT_TRUE(askedByAddress) << questions;
}

}  // namespace
