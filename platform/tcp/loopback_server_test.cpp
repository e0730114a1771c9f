#include "platform/tcp/loopback_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/netfilter/testing/netns_testing.h"
#include "platform/tcp/tcp_stream.h"

namespace platform::tcp {
namespace {

// Answers "big" with a megabyte (each "big" of a read), "bye" by closing, anything else with its
// bytes in brackets.
class BracketHandler : public LoopbackServer::Handler {
 public:
  void OnOpen(std::uint64_t id) override {
    std::lock_guard hold(lock);
    open.insert(id);
  }
  bool OnReceive(std::uint64_t, std::string_view bytes, std::string& reply) override {
    if (bytes == "bye") return false;
    if (bytes.substr(0, 3) == "big") {
      reply.assign((bytes.size() / 3) << 20, 'x');
      return true;
    }
    reply.clear();
    reply.push_back('[');
    reply.append(bytes);
    reply.push_back(']');
    return true;
  }
  void OnClose(std::uint64_t id) override {
    std::lock_guard hold(lock);
    open.erase(id);
    closed.fetch_add(1);
  }
  std::mutex lock;
  std::set<std::uint64_t> open;
  std::atomic<int> closed{0};
};

// Reads until `want` bytes came or the stream ended.
std::string ReadSome(TcpStream& stream, std::size_t want) {
  std::string got;
  char buffer[65536];
  while (got.size() < want) {
    const long n = stream.Receive(buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = platform::netfilter::testing::EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(LoopbackServerTest, APeerThatDoesNotReadHoldsUpNobodyElse) {
  BracketHandler handler;
  LoopbackServer server(handler, {});
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  ASSERT_NE(port, 0);

  TcpStream stuck = TcpStream::Connect("127.0.0.1", port);
  ASSERT_TRUE(stuck.Valid());
  // Far more reply than the socket buffers hold; the peer never reads it.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(stuck.SendAll("big"));
  TcpStream other = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(other.Valid());
  ASSERT_TRUE(other.SendAll("hello"));
  EXPECT_EQ(ReadSome(other, 7), "[hello]");
  ASSERT_TRUE(other.SendAll("bye"));
  EXPECT_EQ(ReadSome(other, 1), "");  // closed by the handler's refusal
}

TEST_F(LoopbackServerTest, RefusedPeersNeverReachTheHandler) {
  BracketHandler handler;
  LoopbackServer::Options options;
  std::atomic<std::uint32_t> seenUid{12345};
  options.acceptPeer = [&](std::uint32_t uid) {
    seenUid = uid;
    return uid != ::geteuid();
  };
  LoopbackServer server(handler, options);
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  TcpStream peer = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(peer.Valid());
  peer.SendAll("hello");
  EXPECT_EQ(ReadSome(peer, 1), "");
  EXPECT_EQ(seenUid.load(), ::geteuid());
  EXPECT_EQ(server.RefusedPeers(), 1u);
  std::lock_guard hold(handler.lock);
  EXPECT_TRUE(handler.open.empty());
}

TEST_F(LoopbackServerTest, APortTakenAtStartIsTriedAgainUntilItIsFree) {
  BracketHandler handler;
  auto holder = std::make_unique<TcpListener>();
  ASSERT_EQ(holder->Listen(0, 1), 0);
  const std::uint16_t port = holder->Port();
  LoopbackServer::Options options;
  options.retryFirstMs = 1;
  options.retryCapMs = 20;
  LoopbackServer server(handler, options);
  ASSERT_TRUE(server.Start(port));
  while (server.ListenRetries() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.Port(), 0);
  holder.reset();
  EXPECT_EQ(server.WaitListening(), port);
  TcpStream peer = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(peer.SendAll("x"));
  EXPECT_EQ(ReadSome(peer, 3), "[x]");
}

TEST_F(LoopbackServerTest, StopEndsAtOnceAndClosesEveryConnection) {
  BracketHandler handler;
  LoopbackServer server(handler, {});
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  TcpStream a = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  TcpStream b = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(a.SendAll("1"));
  ASSERT_EQ(ReadSome(a, 3), "[1]");
  ASSERT_TRUE(b.SendAll("2"));
  ASSERT_EQ(ReadSome(b, 3), "[2]");
  server.Stop();
  EXPECT_EQ(handler.closed.load(), 2);
  EXPECT_EQ(ReadSome(a, 1), "");
  EXPECT_EQ(ReadSome(b, 1), "");
  EXPECT_EQ(server.Port(), 0);
  EXPECT_FALSE(server.Start(0));  // runs once
}

}  // namespace
}  // namespace platform::tcp
