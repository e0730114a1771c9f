#include "platform/tcp/loopback_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/tcp/tcp_stream.h"
#include "tests/testkit/test_root.h"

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

// Sends `text` on a new connection to the Unix socket at `path` and reads
// the answer until `want` bytes or the end; "refused" when the connect
// fails.
std::string AskOverPath(const std::filesystem::path& path, const std::string& text, std::size_t want) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "refused";
  timeval limit{60, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[256];
  while (got.size() < want) {
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The server's Unix socket: its file is the owner's alone while served and
// gone after; its peers are judged by the uid they connected with; a file
// of anyone else's at the path is never replaced.
TEST_F(LoopbackServerTest, AUnixPathIsServedToAcceptedPeersOnly) {
  const std::filesystem::path folder = testkit::MakeTempDir("unix-server");
  struct Case {
    const char* what;
    bool acceptOwn;
    bool foreignFileThere;
    std::string answer;
  };
  const Case cases[] = {
      {"an accepted peer", true, false, "[hi]"},
      {"a peer whose uid is refused", false, false, ""},
      {"another file at the path", true, true, "refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = folder / ("link" + std::to_string(n++));
    if (c.foreignFileThere) std::ofstream(path) << "someone's file";
    BracketHandler handler;
    LoopbackServer::Options options;
    options.unixPath = path;
    options.unixOwner = ::geteuid();
    options.acceptPeer = [&](std::uint32_t uid) { return c.acceptOwn && uid == ::geteuid(); };
    LoopbackServer server(handler, options);
    ASSERT_TRUE(server.Start(0));
    ASSERT_NE(server.WaitListening(), 0);
    EXPECT_EQ(server.ServesUnixPath(), !c.foreignFileThere);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (!c.foreignFileThere) EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(AskOverPath(path, "hi", 4), c.answer);
    EXPECT_EQ(server.RefusedPeers(), c.acceptOwn || c.foreignFileThere ? 0u : 1u);
    server.Stop();
    EXPECT_EQ(std::filesystem::exists(path), c.foreignFileThere);
  }
}

}  // namespace
}  // namespace platform::tcp
