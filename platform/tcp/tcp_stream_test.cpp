#include "platform/tcp/tcp_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/netfilter/testing/netns_testing.h"

namespace platform::tcp {
namespace {

class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = platform::netfilter::testing::EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(TcpStreamTest, ListenerServesLoopbackOnlyAndReportsATakenPort) {
  // A second address of this host, which must not reach the listener.
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 5), 0);
  TcpListener second;
  EXPECT_EQ(second.Listen(listener.Port(), 5), EADDRINUSE);
  EXPECT_FALSE(second.Valid());

  std::string error;
  EXPECT_FALSE(TcpStream::Connect("10.77.0.1", listener.Port(), &error).Valid());
  EXPECT_NE(error.find("connect"), std::string::npos) << error;
  TcpStream client = TcpStream::Connect("127.0.0.1", listener.Port(), &error);
  ASSERT_TRUE(client.Valid()) << error;
  TcpStream accepted = listener.Accept();
  ASSERT_TRUE(accepted.Valid());
  EXPECT_FALSE(accepted.OriginalDestination().has_value());

  ASSERT_TRUE(client.SendAll("+OK\r\n"));
  char buffer[16];
  EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "+OK\r\n");
}

TEST_F(TcpStreamTest, ShutdownWakesAWaitingReceiveAndAccept) {
  TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 5), 0);
  TcpStream client = TcpStream::Connect("127.0.0.1", listener.Port());
  ASSERT_TRUE(client.Valid());
  TcpStream accepted = listener.Accept();
  ASSERT_TRUE(accepted.Valid());

  auto receive = std::async(std::launch::async, [&] {
    char buffer[8];
    return accepted.Receive(buffer, sizeof(buffer));
  });
  accepted.Shutdown();
  EXPECT_EQ(receive.get(), 0);
  char buffer[8];
  EXPECT_EQ(client.Receive(buffer, sizeof(buffer)), 0) << "the peer sees the end";

  auto accept = std::async(std::launch::async, [&] { return listener.Accept().Valid(); });
  listener.Shutdown();
  EXPECT_FALSE(accept.get());
}

TEST_F(TcpStreamTest, ConnectReportsUnresolvableAndRefused) {
  std::string error;
  EXPECT_FALSE(TcpStream::Connect("no-such-host.invalid", 110, &error).Valid());
  EXPECT_NE(error.find("getaddrinfo"), std::string::npos) << error;
  TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 5), 0);
  const std::uint16_t port = listener.Port();
  listener.Close();
  EXPECT_FALSE(TcpStream::Connect("127.0.0.1", port, &error).Valid());
  EXPECT_EQ(TcpStream::ResolveIPv4("127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace platform::tcp
