#include "sockfilter/relay/stream_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/service/connection/http_request_head.h"

namespace sockfilter {
namespace {

using platform::UniqueFd;

// Two ends of one loopback TCP connection.
struct TcpPair {
  UniqueFd near;
  UniqueFd far;
};

TcpPair MakeTcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.Get(), 1), 0);
  EXPECT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  TcpPair pair;
  pair.near.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.near.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.far.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  return pair;
}

// Stops a request whose path holds "blocked" with an answer, and one whose
// path holds "refused" without.
class PathDecider final : public RequestDecider {
 public:
  RequestVerdict DecideRequest(const core::service::RequestHead& head, const StreamPeer&,
                               std::unique_ptr<StreamNotes>&) override {
    ++decided;
    if (head.target.find("blocked") != std::string::npos) return RequestVerdict::Answered("DENIED");
    if (head.target.find("refused") != std::string::npos) return RequestVerdict::Refused();
    return {};
  }
  int decided = 0;
};

// Everything `fd` gives until its end (or a reset: "<reset>" is appended).
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 30000) <= 0) return out + "<timeout>";
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out + (errno == ECONNRESET ? "<reset>" : "<error>");
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// What the server reads of its end until the request's head is whole (or
// the end comes).
std::string ReadHead(int fd) {
  std::string out;
  char buffer[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: site.test\r\n\r\n"; }
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class StreamRelayTest : public ::testing::Test {
 protected:
  void StartRelay(bool serverConnecting = false) {
    TcpPair program = MakeTcpPair();
    TcpPair server = MakeTcpPair();
    m_program = std::move(program.near);
    m_server = std::move(server.near);
    StreamRelay::Parts parts;
    parts.program = std::move(program.far);
    parts.server = std::move(server.far);
    parts.serverConnecting = serverConnecting;
    parts.peer = StreamPeer{false, "192.0.2.1:80", 80};
    parts.decider = &m_decider;
    m_relay = std::thread([p = std::move(parts)]() mutable { StreamRelay(std::move(p)).Run(); });
  }
  void TearDown() override {
    m_program.Reset();
    m_server.Reset();
    if (m_relay.joinable()) m_relay.join();
  }
  void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  PathDecider m_decider;
  UniqueFd m_program;
  UniqueFd m_server;
  std::thread m_relay;
};

TEST_F(StreamRelayTest, AnAllowedRequestAndItsAnswerPassByteForByte) {
  StartRelay();
  Send(m_program.Get(), Get("/page.html"));
  EXPECT_EQ(ReadHead(m_server.Get()), Get("/page.html"));
  Send(m_server.Get(), kOk);
  shutdown(m_server.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(m_program.Get()), kOk);
  EXPECT_EQ(m_decider.decided, 1);
}

TEST_F(StreamRelayTest, AStoppedRequestNeverReachesTheServerAndTheProgramReadsTheAnswer) {
  StartRelay();
  // Pipelined: the answer owed for the first is read before the filter's.
  Send(m_program.Get(), Get("/page.html") + Get("/blocked.html"));
  EXPECT_EQ(ReadHead(m_server.Get()), Get("/page.html"));
  Send(m_server.Get(), kOk);
  EXPECT_EQ(ReadAll(m_program.Get()), kOk + "DENIED");
  // Nothing more reached the server: its end came after the first request.
  EXPECT_EQ(ReadAll(m_server.Get()), "");
}

TEST_F(StreamRelayTest, ARefusedRequestResetsTheProgramsConnection) {
  StartRelay();
  Send(m_program.Get(), Get("/refused.html"));
  EXPECT_EQ(ReadAll(m_program.Get()), "<reset>");
  const std::string atServer = ReadAll(m_server.Get());
  EXPECT_EQ(atServer.find("GET"), std::string::npos) << atServer;
}

// The program was told its connect was under way: a server that refuses
// reaches it as a reset, and what it sent waited and went nowhere.
TEST_F(StreamRelayTest, AServerConnectThatFailsLateResetsTheProgram) {
  UniqueFd closedPort(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closedPort.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(closedPort.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  closedPort.Reset();  // nothing listens there now
  TcpPair program = MakeTcpPair();
  m_program = std::move(program.near);
  StreamRelay::Parts parts;
  parts.program = std::move(program.far);
  parts.server.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ::connect(parts.server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  parts.serverConnecting = true;
  parts.peer = StreamPeer{false, "192.0.2.1:80", 80};
  parts.decider = &m_decider;
  // Sent before the relay runs: a refusal on loopback comes at once, and a
  // reset that reached the program before its send would fail the send, not
  // show as the reset read here.
  Send(m_program.Get(), Get("/page.html"));
  m_relay = std::thread([p = std::move(parts)]() mutable { StreamRelay(std::move(p)).Run(); });
  EXPECT_EQ(ReadAll(m_program.Get()), "<reset>");
}

}  // namespace
}  // namespace sockfilter
