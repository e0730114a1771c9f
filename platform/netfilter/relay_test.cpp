// The relay in its real setting: redirect rules in a private network
// namespace, a program running as a filtered uid, an echo server on
// loopback. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/netfilter/netns_testing.h"
#include "platform/netfilter/outbound_interceptor.h"

namespace platform::netfilter {
namespace {

using testing::ClientProcess;
using testing::ClientResult;
using testing::EchoServer;
using testing::EnterPrivateNetwork;
using testing::RecordingHandler;
using testing::UnusedOrdinaryUid;

std::string SelfExecutable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why_not = EnterPrivateNetwork();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    uid_ = UnusedOrdinaryUid();
  }

  ::testing::AssertionResult StartInterceptor(RelayOptions options = {}) {
    InterceptorConfig config;
    config.relay = std::move(options);
    config.uids = {uid_};
    std::string error;
    if (!interceptor_.Start(config, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  TcpRelay& relay() { return interceptor_.relay(); }

  uid_t uid_ = 0;
  RecordingHandler handler_;
  OutboundInterceptor interceptor_{&handler_};
};

TEST_F(RelayTest, RelaysFilteredUsersConnectionAndNamesItsOwner) {
  EchoServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(uid_, server.endpoint(), "GET / HTTP/1.0\r\n\r\n");
  const pid_t child = client.pid();
  const ClientResult result = client.Finish();

  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.connect_error, 0);
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "GET / HTTP/1.0\r\n\r\n");
  const auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const ConnectionInfo& info = connects[0];
  EXPECT_EQ(info.destination, server.endpoint());
  EXPECT_EQ(info.uid, uid_);
  EXPECT_EQ(info.pid, child);
  EXPECT_EQ(info.executable, SelfExecutable());
  EXPECT_TRUE(info.client.IsLoopback());
  EXPECT_EQ(handler_.Seen(info.id, Direction::kOutbound), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(handler_.Seen(info.id, Direction::kInbound), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(handler_.WaitForClosed(1).at(info.id), CloseReason::kFinished);
  // The server saw the relay's upstream socket, not the program's.
  const auto seen = server.WaitForFinished(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].peer, info.client);
}

TEST_F(RelayTest, LeavesRootsConnectionsAlone) {
  EchoServer server;
  ASSERT_TRUE(StartInterceptor());

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  const socklen_t len = server.endpoint().ToSockaddr(&ss);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const Endpoint mine = *LocalEndpointOf(fd);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);
  shutdown(fd, SHUT_WR);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 1);
  close(fd);

  const auto seen = server.WaitForFinished(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, mine);
  EXPECT_EQ(relay().stats().accepted, 0u);
  EXPECT_EQ(handler_.connect_count(), 0u);
}

TEST_F(RelayTest, ConnectDecisionsReachTheProgram) {
  EchoServer server;
  EchoServer other;
  const Endpoint closed_port = Endpoint::Loopback4(1);  // nothing listens there
  struct Case {
    const char* name;
    Endpoint destination;
    ConnectDecision decision;
    int io_error;
    std::string received;
    CloseReason reason;
  };
  const Case cases[] = {
      {"allow", server.endpoint(), ConnectDecision::Allow(), 0, "ping", CloseReason::kFinished},
      {"allow, nothing listens", closed_port, ConnectDecision::Allow(), ECONNRESET, "", CloseReason::kUpstreamFailed},
      {"reset", server.endpoint(), ConnectDecision::Reset(), ECONNRESET, "", CloseReason::kReset},
      {"redirect", server.endpoint(), ConnectDecision::Redirect(other.endpoint()), 0, "ping", CloseReason::kFinished},
      {"redirect onto the relay", server.endpoint(), ConnectDecision::Redirect(Endpoint::Loopback4(0)), ECONNRESET,
       "", CloseReason::kReset},
  };
  ASSERT_TRUE(StartInterceptor());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectDecision decision = c.decision;
    if (decision.action == ConnectDecision::Action::kRedirect && decision.redirect_to.port == 0) {
      decision.redirect_to.port = relay().port();
    }
    handler_.AnswerConnects([decision](const ConnectionInfo&) { return decision; });
    const ClientResult result = ClientProcess(uid_, c.destination, "ping").Finish();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.connect_error, 0);
    EXPECT_EQ(result.io_error, c.io_error);
    EXPECT_EQ(result.received, c.received);
    const auto connects = handler_.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    EXPECT_EQ(handler_.WaitForClosed(n).at(connects.back().id), c.reason);
  }
  // The redirected connection reached the other server only.
  EXPECT_EQ(server.WaitForFinished(1).size(), 1u);
  ASSERT_EQ(other.WaitForFinished(1).size(), 1u);
  EXPECT_EQ(other.WaitForFinished(1)[0].received, "ping");
}

TEST_F(RelayTest, DataDecisionsShapeBothDirections) {
  EchoServer server;
  struct Case {
    const char* name;
    DataDecision outbound;
    DataDecision inbound;
    std::string server_got;  // "?" when the server may see anything
    std::string client_got;
    int io_error;
  };
  const Case cases[] = {
      {"pass", DataDecision::Pass(), DataDecision::Pass(), "hello", "hello", 0},
      {"drop outbound", DataDecision::Drop(), DataDecision::Pass(), "", "", 0},
      {"replace outbound", DataDecision::Replace("bye, longer"), DataDecision::Pass(), "bye, longer", "bye, longer",
       0},
      {"replace inbound", DataDecision::Pass(), DataDecision::Replace(std::string("in\0jected", 9)), "hello",
       std::string("in\0jected", 9), 0},
      {"replace by nothing", DataDecision::Replace(""), DataDecision::Pass(), "", "", 0},
      {"reset outbound", DataDecision::Reset(), DataDecision::Pass(), "?", "", ECONNRESET},
      {"reset inbound", DataDecision::Pass(), DataDecision::Reset(), "hello", "", ECONNRESET},
  };
  ASSERT_TRUE(StartInterceptor());
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.AnswerData([outbound = c.outbound, inbound = c.inbound](Direction d, std::string_view) {
      return d == Direction::kOutbound ? outbound : inbound;
    });
    const ClientResult result = ClientProcess(uid_, server.endpoint(), "hello").Finish();
    ++n;
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.io_error, c.io_error);
    EXPECT_EQ(result.received, c.client_got);
    const auto seen = server.WaitForFinished(n);
    ASSERT_EQ(seen.size(), n);
    if (c.server_got != "?") {
      EXPECT_EQ(seen.back().received, c.server_got);
    }
  }
}

TEST_F(RelayTest, PendingConnectIsAnsweredFromAnotherThread) {
  EchoServer server;
  handler_.AnswerConnects([](const ConnectionInfo&) { return ConnectDecision::Pending(); });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(uid_, server.endpoint(), "later");
  const auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(server.accepted(), 0u);
  std::thread([&] { relay().ResolveConnect(connects[0].id, ConnectDecision::Allow()); }).join();
  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "later");
}

TEST_F(RelayTest, PendingDataIsHeldUntilAnsweredOrReset) {
  EchoServer server;
  handler_.AnswerData([](Direction d, std::string_view) {
    return d == Direction::kOutbound ? DataDecision::Pending() : DataDecision::Pass();
  });
  ASSERT_TRUE(StartInterceptor());

  // Answered: the held chunk goes on as the answer says.
  ClientProcess answered(uid_, server.endpoint(), "held");
  auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  ASSERT_EQ(handler_.WaitForSeen(connects[0].id, Direction::kOutbound, 4), "held");
  relay().ResolveData(connects[0].id, Direction::kOutbound, DataDecision::Replace("freed"));
  ClientResult result = answered.Finish();
  EXPECT_EQ(result.received, "freed");

  // Reset by id while held.
  ClientProcess reset(uid_, server.endpoint(), "held");
  connects = handler_.WaitForConnects(2);
  ASSERT_EQ(connects.size(), 2u);
  relay().Reset(connects[1].id);
  result = reset.Finish();
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(handler_.WaitForClosed(2).at(connects[1].id), CloseReason::kReset);
}

// How an engine that writes by itself drives a connection: it holds each
// chunk, sends what should go on, drops the held chunk, and passes each end
// of stream on when it wants.
TEST_F(RelayTest, HandlerWritesAndClosesInItsOwnOrder) {
  EchoServer server;
  handler_.AnswerConnects([](const ConnectionInfo&) {
    ConnectDecision d = ConnectDecision::Allow();
    d.forward_shutdown = false;
    return d;
  });
  handler_.AnswerData([](Direction d, std::string_view) {
    return d == Direction::kOutbound ? DataDecision::Pending() : DataDecision::Pass();
  });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(uid_, server.endpoint(), "req");
  const auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  ASSERT_EQ(handler_.WaitForSeen(id, Direction::kOutbound, 3), "req");
  relay().Send(id, Direction::kOutbound, "REQ-1");
  relay().Send(id, Direction::kOutbound, "+2");
  relay().ResolveData(id, Direction::kOutbound, DataDecision::Drop());
  ASSERT_TRUE(handler_.WaitForEndOfStream(id, Direction::kOutbound));
  relay().ShutdownWrite(id, Direction::kOutbound);
  // The server answers and closes; the program's side stays open until told.
  ASSERT_TRUE(handler_.WaitForEndOfStream(id, Direction::kInbound));
  relay().Send(id, Direction::kInbound, "!");
  relay().ShutdownWrite(id, Direction::kInbound);

  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "REQ-1+2!");
  EXPECT_EQ(server.WaitForFinished(1).at(0).received, "REQ-1+2");
  EXPECT_EQ(handler_.WaitForClosed(1).at(id), CloseReason::kFinished);
}

TEST_F(RelayTest, AbsorbedConnectionGetsOnlyWhatTheHandlerSends) {
  EchoServer server;
  handler_.AnswerConnects([](const ConnectionInfo&) { return ConnectDecision::Absorb(); });
  handler_.AnswerData([](Direction, std::string_view) { return DataDecision::Pending(); });
  ASSERT_TRUE(StartInterceptor());

  ClientProcess client(uid_, server.endpoint(), "GET / HTTP/1.0\r\n\r\n");
  const auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  const std::uint64_t id = connects[0].id;
  ASSERT_EQ(handler_.WaitForSeen(id, Direction::kOutbound, 18), "GET / HTTP/1.0\r\n\r\n");
  relay().Send(id, Direction::kInbound, "HTTP/1.0 403 Forbidden\r\n\r\nblocked");
  relay().ResolveData(id, Direction::kOutbound, DataDecision::Pass());

  const ClientResult result = client.Finish();
  EXPECT_EQ(result.io_error, 0);
  EXPECT_EQ(result.received, "HTTP/1.0 403 Forbidden\r\n\r\nblocked");
  EXPECT_EQ(handler_.WaitForClosed(1).at(id), CloseReason::kFinished);
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(RelayTest, UnansweredDecisionsResetAtTheirDeadline) {
  EchoServer server;
  RelayOptions options;
  options.decision_timeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(StartInterceptor(options));
  struct Case {
    const char* name;
    bool pend_connect;
  };
  std::size_t n = 0;
  for (const Case& c : {Case{"connect", true}, Case{"data", false}}) {
    SCOPED_TRACE(c.name);
    const bool pend_connect = c.pend_connect;
    handler_.AnswerConnects([pend_connect](const ConnectionInfo&) {
      return pend_connect ? ConnectDecision::Pending() : ConnectDecision::Allow();
    });
    handler_.AnswerData([](Direction, std::string_view) { return DataDecision::Pending(); });
    const ClientResult result = ClientProcess(uid_, server.endpoint(), "waiting").Finish();
    EXPECT_EQ(result.io_error, ECONNRESET);
    const auto connects = handler_.WaitForConnects(++n);
    ASSERT_EQ(connects.size(), n);
    EXPECT_EQ(handler_.WaitForClosed(n).at(connects.back().id), CloseReason::kDecisionTimeout);
  }
}

TEST_F(RelayTest, LargeTransfersArriveWholeThroughSmallBuffers) {
  EchoServer server;
  RelayOptions options;
  options.chunk_size = 1024;
  options.buffer_limit = 4096;
  ASSERT_TRUE(StartInterceptor(options));
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 5);

  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect ? "inspected" : "not inspected");
    handler_.AnswerConnects([inspect](const ConnectionInfo&) { return ConnectDecision::Allow(inspect); });
    const ClientResult result = ClientProcess(uid_, server.endpoint(), payload, payload.size() + 1).Finish();
    EXPECT_EQ(result.io_error, 0);
    EXPECT_EQ(result.received.size(), payload.size());
    EXPECT_TRUE(result.received == payload);
  }
  const auto connects = handler_.WaitForConnects(2);
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(handler_.Seen(connects[0].id, Direction::kOutbound), "");
  EXPECT_TRUE(handler_.Seen(connects[1].id, Direction::kOutbound) == payload);
}

TEST_F(RelayTest, RelaysIpv6) {
  EchoServer server(Endpoint::Loopback6(0));
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(StartInterceptor());
  ASSERT_TRUE(relay().listening_ipv6());

  const ClientResult result = ClientProcess(uid_, server.endpoint(), "six").Finish();
  EXPECT_EQ(result.received, "six");
  const auto connects = handler_.WaitForConnects(1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].destination, server.endpoint());
  EXPECT_EQ(connects[0].uid, uid_);
}

TEST_F(RelayTest, ResetsProgramsThatConnectToTheRelayPortItself) {
  ASSERT_TRUE(StartInterceptor());
  const ClientResult result = ClientProcess(uid_, Endpoint::Loopback4(relay().port()), "loop").Finish();
  EXPECT_EQ(result.connect_error, 0);
  EXPECT_EQ(result.io_error, ECONNRESET);
  EXPECT_EQ(handler_.connect_count(), 0u);
}

TEST_F(RelayTest, HandlerThatThrowsCostsOnlyItsConnection) {
  EchoServer server;
  ASSERT_TRUE(StartInterceptor());
  handler_.AnswerData([](Direction, std::string_view) -> DataDecision { throw std::runtime_error("filter bug"); });
  EXPECT_EQ(ClientProcess(uid_, server.endpoint(), "boom").Finish().io_error, ECONNRESET);
  handler_.AnswerData([](Direction, std::string_view) { return DataDecision::Pass(); });
  EXPECT_EQ(ClientProcess(uid_, server.endpoint(), "still here").Finish().received, "still here");
}

TEST_F(RelayTest, StopEndsOpenConnectionsAndCallsOnClosed) {
  EchoServer server;
  handler_.AnswerConnects([](const ConnectionInfo&) { return ConnectDecision::Pending(); });
  ASSERT_TRUE(StartInterceptor());
  ClientProcess client(uid_, server.endpoint(), "stop");
  ASSERT_EQ(handler_.WaitForConnects(1).size(), 1u);
  interceptor_.Stop();
  EXPECT_EQ(client.Finish().io_error, ECONNRESET);
  EXPECT_EQ(handler_.WaitForClosed(1).begin()->second, CloseReason::kRelayStopped);
}

}  // namespace
}  // namespace platform::netfilter
