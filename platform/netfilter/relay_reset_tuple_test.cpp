// A connection that ends in a reset sent from its answering side (the
// relay's to a program, a server's to the relay) leaves connection tracking
// an entry that a new connection on the same addresses and ports would
// inherit for seconds, with its address translation: the relay's own
// upstream connection would come back into the relay, and a program's would
// go past it. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "tests/testkit/wait_until.h"

namespace platform::netfilter {
namespace {

using testing::ClientProcess;
using testing::ConnectAs;
using testing::EnterPrivateNetwork;
using testing::kWait;
using testing::ListenOn;
using testing::Origin4;
using testing::Origin6;
using testing::RecordingHandler;
using testing::UnusedOrdinaryUid;

// Answers each connection by echoing what it brings, or, while told to,
// resets it once it has read its first byte. Records who connected.
class ResettingServer {
 public:
  explicit ResettingServer(const Endpoint& at) : m_listener(ListenOn(at)) {
    if (!m_listener) return;
    m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this] { AcceptLoop(); });
  }
  ~ResettingServer() {
    m_stop = true;
    shutdown(m_listener.Get(), SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    for (std::thread& t : m_workers) t.join();
  }

  bool ok() const { return m_listener.Valid(); }
  const Endpoint& endpoint() const { return m_endpoint; }
  void ResetConnections(bool reset) { m_reset = reset; }

  // Waits until `n` connections came; their peers in order.
  std::vector<Endpoint> WaitForPeers(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [&] { return m_peers.size() >= n; });
    return m_peers;
  }

 private:
  void AcceptLoop() {
    while (!m_stop) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      const bool reset = m_reset;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_peers.push_back(*Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
      }
      m_cv.notify_all();
      m_workers.emplace_back([fd, reset] { Serve(UniqueFd(fd), reset); });
    }
  }

  static void Serve(UniqueFd fd, bool reset) {
    char buf[4096];
    for (;;) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return;
      const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (reset) {
        linger hard{1, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      if (send(fd.Get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  UniqueFd m_listener;
  Endpoint m_endpoint;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_reset{false};
  std::thread m_thread;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Endpoint> m_peers;
};

// Sends `text` and reads what comes back, up to its length: what came, or
// "reset" or "end" when the connection went first ("" when there was none).
std::string Exchange(int fd, const std::string& text) {
  if (fd < 0) return "";
  // The reset may come before anything is sent.
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return errno == ECONNRESET || errno == EPIPE ? "reset" : std::strerror(errno);
  }
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return errno == ECONNRESET ? "reset" : std::strerror(errno);
    if (n == 0) return "end";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether a program could bind `at` now: the kernel shares a port among
// connections to different servers, and one to another server may hold it
// (in TIME_WAIT, made without SO_REUSEADDR, as the relay's upstream sockets
// are).
bool Bindable(const Endpoint& at) {
  UniqueFd fd(socket(at.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = at.ToSockaddr(&ss);
  return bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// Ends a connection with a reset, which leaves no TIME_WAIT behind.
void Abort(UniqueFd fd) {
  const linger hard{1, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Each case runs over IPv4 and over IPv6: the entries are asked for in
// either family.
class RelayResetTupleTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string& why_not = EnterPrivateNetwork();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    m_uid = UnusedOrdinaryUid();
  }

  // The origins' address of the case's family, with `port`.
  static Endpoint Origin(std::uint16_t port) { return GetParam() == AF_INET ? Origin4(port) : Origin6(port); }

  ::testing::AssertionResult StartInterceptor(const RelayOptions& options) {
    InterceptorConfig config;
    config.note_connects = false;  // nothing attached outside the test's namespace
    config.relay = options;
    config.uids = {m_uid};
    std::string error;
    if (!m_interceptor.Start(config, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  // A port that nothing uses now, on the origins' address.
  static Endpoint FreeOriginEndpoint() {
    UniqueFd probe = ListenOn(Origin(0));
    return *LocalEndpointOf(probe.Get());
  }

  uid_t m_uid = 0;
  RecordingHandler m_handler;
  OutboundInterceptor m_interceptor{&m_handler};
};

// The burst's case: the relay resets a program's connection past its
// user's share. A new connection on the same ports, the program's own or
// the relay's upstream one, must be taken as new: the program's reaches the
// relay and is served, the relay's upstream one reaches the server.
TEST_P(RelayResetTupleTest, ConnectionsOnTheTupleOfOneResetPastTheShareAreNew) {
  ResettingServer server(Origin(0));
  ASSERT_TRUE(server.ok());
  // The first connection holds the user's share of one until it is allowed.
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Pending(); });
  RelayOptions options;
  options.max_connections = 2;
  options.per_user_share = 0.5;
  ASSERT_TRUE(StartInterceptor(options));
  ClientProcess hog(m_uid, server.endpoint(), "hog");
  const auto held = m_handler.WaitForConnects(1);
  ASSERT_EQ(held.size(), 1u);

  const Endpoint reused = FreeOriginEndpoint();
  const std::uint64_t resetsBefore = m_interceptor.relay().stats().resets;
  // The program sends its request and no end (as a browser's does): only
  // the relay's reset ends the connection.
  EXPECT_EQ(Exchange(ConnectAs(m_uid, server.endpoint(), reused).Get(), "past"), "reset");
  // The program hears of the reset before the relay is through with it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return m_interceptor.relay().stats().resets > resetsBefore; }, kWait,
                                 std::chrono::milliseconds(5)));

  // The relay's upstream socket: past the redirect, to the server itself.
  const std::uint64_t acceptedBefore = m_interceptor.relay().stats().accepted;
  UniqueFd up = ConnectAs(m_uid, server.endpoint(), reused, options.upstream_mark);
  EXPECT_EQ(Exchange(up.Get(), "up"), "up");
  Abort(std::move(up));
  const auto peers = server.WaitForPeers(1);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], reused);
  EXPECT_EQ(m_interceptor.relay().stats().accepted, acceptedBefore);

  // The program again, once its share is free: relayed and served.
  m_handler.AnswerConnects([](const ConnectionInfo&) { return RelayConnectVerdict::Allow(); });
  m_interceptor.relay().ResolveConnect(held[0].id, RelayConnectVerdict::Allow());
  EXPECT_EQ(hog.Finish().received, "hog");
  m_handler.WaitForClosed(1);
  EXPECT_EQ(Exchange(ConnectAs(m_uid, server.endpoint(), reused).Get(), "again"), "again");
  const auto connects = m_handler.WaitForConnects(2);
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].client, reused);
}

// The server resets the relay's upstream connection: a program's new
// connection on that connection's ports must still be redirected to the
// relay, not reach the server past it.
TEST_P(RelayResetTupleTest, ProgramsConnectionOnTheTupleOfAnUpstreamTheServerResetIsRelayed) {
  ResettingServer server(Origin(0));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(StartInterceptor(RelayOptions{}));
  server.ResetConnections(true);
  // The relay's upstream end of a connection that the server reset; another
  // when a connection to another server holds its port.
  Endpoint upstream;
  std::size_t made = 0;
  while (upstream.empty() && made < 3) {
    EXPECT_EQ(Exchange(ConnectAs(m_uid, server.endpoint()).Get(), "reset me"), "reset");
    const auto peers = server.WaitForPeers(++made);
    ASSERT_EQ(peers.size(), made);
    EXPECT_EQ(m_handler.WaitForClosed(made).size(), made);
    if (Bindable(peers.back())) upstream = peers.back();
  }
  ASSERT_FALSE(upstream.empty());

  server.ResetConnections(false);
  UniqueFd mine = ConnectAs(m_uid, server.endpoint(), upstream);
  EXPECT_EQ(Exchange(mine.Get(), "mine"), "mine");
  Abort(std::move(mine));
  const auto connects = m_handler.WaitForConnects(made + 1);
  ASSERT_EQ(connects.size(), made + 1);
  EXPECT_EQ(connects.back().client, upstream);
  const auto peers = server.WaitForPeers(made + 1);
  ASSERT_EQ(peers.size(), made + 1);
  EXPECT_NE(peers.back(), upstream) << "the program reached the server past the relay";
}

INSTANTIATE_TEST_SUITE_P(Families, RelayResetTupleTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == AF_INET ? "Ipv4" : "Ipv6");
                         });

}  // namespace
}  // namespace platform::netfilter
