#include "sockfilter/link/tcp_link_transport.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "sockfilter/core/client_link.h"
#include "sockfilter/link/listener_owner.h"

namespace sockfilter {
namespace {

// A loopback listener that plays the client in one of a few ways.
class PlayedClient {
 public:
  enum class Play { Answer, Silent, FloodThenAnswer, EndlessFlood, CloseAtOnce };

  explicit PlayedClient(Play play) : m_play(play) {
    m_listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // It serves one connection at a time, and a loaded machine may hold it
    // up while the link gives up on an attempt and connects again: room for
    // every connection one question can make, so that no connect waits for
    // a dropped SYN's resend (a second, the link's whole connect limit).
    EXPECT_EQ(::listen(m_listen.Get(), SOMAXCONN), 0);
    socklen_t length = sizeof address;
    getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~PlayedClient() {
    m_stop = true;
    ::shutdown(m_listen.Get(), SHUT_RDWR);
    m_thread.join();
  }
  std::uint16_t Port() const { return m_port; }
  int Questions() const { return m_questions.load(); }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd entry{m_listen.Get(), POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      platform::UniqueFd accepted(::accept(m_listen.Get(), nullptr, nullptr));
      const int fd = accepted.Get();
      if (fd < 0 || m_play == Play::CloseAtOnce) continue;
      std::string text;
      char buffer[4096];
      while (!m_stop) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = text.find("~~!"); end != std::string::npos; end = text.find("~~!")) {
          const std::string id = text.substr(0, text.find('!'));
          text.erase(0, end + 3);
          ++m_questions;
          if (m_play == Play::Silent) continue;
          std::string answer;
          // An answer for another id far past the reply limit, then text
          // without an end mark past its limit.
          if (m_play == Play::FloodThenAnswer) answer = std::string(20000, 'x') + "!1~~!" + std::string(70000, 'y');
          if (m_play == Play::EndlessFlood) answer = std::string(8 << 20, 'z');
          answer += "~~!AB:Y!" + id + "~~!";
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  Play m_play;
  platform::UniqueFd m_listen;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_questions{0};
  std::thread m_thread;
};

TcpLinkTransport::Options OptionsFor(std::uint16_t port) {
  TcpLinkTransport::Options options;
  options.port = [port] { return port; };
  options.uid = static_cast<std::uint32_t>(geteuid());
  options.sendTimeoutMs = 200;
  options.receiveTimeoutMs = 100;
  options.connectTimeoutMs = 1000;
  options.startWaitMs = 1000;
  return options;
}

TEST(TcpLinkTest, AsksTheUsersListenerAndBoundsEveryOtherPlay) {
  using Play = PlayedClient::Play;
  struct Case {
    const char* what;
    Play play;
    RequestResult result;
    std::wstring reply;
  };
  const Case cases[] = {
      {"a client that answers", Play::Answer, RequestResult::Answered, L"AB:Y"},
      {"a flood before the answer", Play::FloodThenAnswer, RequestResult::Answered, L"AB:Y"},
      {"a client that never answers", Play::Silent, RequestResult::NoReply, L""},
      {"a client that floods without end", Play::EndlessFlood, RequestResult::NoReply, L""},
      {"a listener that hangs up", Play::CloseAtOnce, RequestResult::NoReply, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayedClient client(c.play);
    TcpLinkTransport transport(OptionsFor(client.Port()));
    ClientLink link(transport, 3000);
    ASSERT_TRUE(link.Reachable()) << transport.LastError();
    const auto start = std::chrono::steady_clock::now();
    std::wstring reply;
    EXPECT_EQ(link.MakeRequest(L"AB:80,curl", reply), c.result) << transport.LastError();
    EXPECT_EQ(reply, c.reply);
    // Bounded by the question's limit, plus one step under way and the
    // reopening that follows it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 + 3));
  }
}

TEST(TcpLinkTest, NothingListeningAndTheClientStart) {
  // A port nobody listens on: bind one and close it again.
  std::uint16_t port;
  {
    PlayedClient gone(PlayedClient::Play::Answer);
    port = gone.Port();
  }
  {
    SCOPED_TRACE("no client program to start");
    auto options = OptionsFor(port);
    int starts = 0;
    options.startClient = [&starts](bool& missing) {
      ++starts;
      missing = true;
      return false;
    };
    TcpLinkTransport transport(options);
    ClientLink link(transport, 3000);
    EXPECT_FALSE(link.Reachable());
    EXPECT_TRUE(link.StartFailed());
    EXPECT_EQ(starts, 1);
  }
  {
    SCOPED_TRACE("a client that starts and then listens");
    auto options = OptionsFor(port);
    std::unique_ptr<PlayedClient> started;
    options.startClient = [&](bool&) {
      started = std::make_unique<PlayedClient>(PlayedClient::Play::Answer);
      return true;
    };
    options.port = [&] { return started ? started->Port() : port; };
    TcpLinkTransport transport(options);
    ClientLink link(transport, 3000);
    std::wstring reply;
    EXPECT_EQ(link.MakeRequest(L"AB:80,curl", reply), RequestResult::Answered);
    EXPECT_EQ(reply, L"AB:Y");
  }
  {
    SCOPED_TRACE("no way to start a client: out of reach, not a failed start");
    TcpLinkTransport transport(OptionsFor(port));
    ClientLink link(transport, 3000);
    EXPECT_FALSE(link.Reachable());
    EXPECT_FALSE(link.StartFailed());
  }
}

TEST(TcpLinkTest, AListenerOfAnotherUserIsNeverAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int readyEnds[2];
  ASSERT_EQ(pipe(readyEnds), 0);
  platform::UniqueFd readyIn(readyEnds[0]);
  platform::UniqueFd readyOut(readyEnds[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) _exit(1);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    if (::write(readyOut.Get(), &port, sizeof port) != sizeof port) _exit(1);
    for (;;) {
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer >= 0) (void)::write(peer, "AB:N!1~~!", 9);
    }
  }
  readyOut.Reset();
  std::uint16_t port = 0;
  ASSERT_EQ(::read(readyIn.Get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));

  auto options = OptionsFor(port);
  options.uid = 1500;  // a member: neither the listener's user nor root
  TcpLinkTransport transport(options);
  ClientLink link(transport, 3000);
  EXPECT_FALSE(link.Reachable());
  EXPECT_NE(transport.LastError().find("65534"), std::string::npos) << transport.LastError();
  // Its own user's programs may use it.
  options.uid = 65534;
  TcpLinkTransport own(options);
  ClientLink ownLink(own, 3000);
  EXPECT_TRUE(ownLink.Reachable()) << own.LastError();

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(TcpLinkTest, ADescriptorTheProgramTookOverIsNeverWrittenTo) {
  PlayedClient client(PlayedClient::Play::Answer);
  TcpLinkTransport transport(OptionsFor(client.Port()));
  ClientLink link(transport, 3000);
  ASSERT_TRUE(link.Reachable());
  const int linkFd = transport.Descriptor();
  // The program closes every descriptor and opens a file of its own, which
  // gets the link's number.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  platform::UniqueFd pipeIn(pipeEnds[0]);
  platform::UniqueFd pipeOut(pipeEnds[1]);
  ASSERT_EQ(dup2(pipeOut.Get(), linkFd), linkFd);
  platform::UniqueFd programsCopy(linkFd);
  EXPECT_FALSE(transport.IsOpen());
  std::wstring reply;
  EXPECT_EQ(link.MakeRequest(L"AB:80,curl", reply), RequestResult::Answered);
  EXPECT_NE(transport.Descriptor(), linkFd);
  // Nothing of the question went into the program's pipe.
  pipeOut.Reset();
  programsCopy.Reset();
  char byte;
  EXPECT_EQ(::read(pipeIn.Get(), &byte, 1), 0);
}

}  // namespace
}  // namespace sockfilter
