#include "platform/tcp/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/tcp/tcp_stream.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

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
  ASSERT_TRUE(testkit::WaitUntil([&] { return server.ListenRetries() >= 2; }))
      << "the server tried " << server.ListenRetries() << " times to take the held port";
  EXPECT_EQ(server.Port(), 0);
  holder.reset();
  EXPECT_EQ(server.WaitListening(), port);
  TcpStream peer = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(peer.SendAll("x"));
  EXPECT_EQ(ReadSome(peer, 3), "[x]");
}

// The CPU time this process has used, user and system.
std::chrono::microseconds ProcessCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The process's descriptors as "ulimit -n" leaves them: every number below
// the soft limit in use, so the next accept fails with EMFILE. Put back when
// it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = m_saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    // The gaps below the limit are filled too.
    for (;;) {
      UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!filler) break;
      m_fillers.push_back(std::move(filler));
    }
    m_exhausted = m_lowered && errno == EMFILE;
  }
  ~DescriptorsExhausted() {
    m_fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }
  bool exhausted() const { return m_exhausted; }

 private:
  rlimit m_saved{};
  bool m_lowered = false;
  bool m_exhausted = false;
  std::vector<UniqueFd> m_fillers;
};

// A peer that connects while the process has no descriptor to spare waits
// in the backlog: the server's loop rests between its looks at the listener
// instead of spinning on the pending connection, and serves the peer once
// descriptors are free again. The window is bounded by the server's own
// looks, not by a clock: in it the loop wakes a few times per look and the
// process uses next to no CPU time.
TEST_F(LoopbackServerTest, OutOfDescriptorsTheLoopRestsAndTheWaitingPeerIsServedLater) {
  BracketHandler handler;
  std::atomic<std::uint64_t> wakeups{0};
  LoopbackServer::Options options;
  options.wakeups = &wakeups;
  options.descriptorWaitFirstMs = 50;
  options.descriptorWaitCapMs = 400;
  LoopbackServer server(handler, options);
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  ASSERT_NE(port, 0);
  // A first peer served as usual, before anything runs short (the
  // sanitizers' own checks of the server's calls are made once then: they
  // need a descriptor of their own).
  TcpStream first = TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(first.SendAll("early"));
  ASSERT_EQ(ReadSome(first, 7), "[early]");
  // Made before the descriptors run out; it connects after.
  const int peerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peerFd, 0);
  TcpStream peer(peerFd);
  const timeval patience{60, 0};
  ASSERT_EQ(::setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  constexpr std::uint32_t kLooks = 4;
  std::uint64_t windowWakeups = 0;
  std::chrono::microseconds windowCpu{0};
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.exhausted());
    const std::uint64_t wakeupsBefore = wakeups.load();
    const auto cpuBefore = ProcessCpu();
    ASSERT_EQ(::connect(peerFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const bool looked = testkit::WaitUntil([&] { return server.DescriptorWaits() >= kLooks; }, std::chrono::seconds(60));
    windowCpu = std::chrono::duration_cast<std::chrono::microseconds>(ProcessCpu() - cpuBefore);
    windowWakeups = wakeups.load() - wakeupsBefore;
    EXPECT_TRUE(looked) << server.DescriptorWaits() << " looks";
    std::lock_guard hold(handler.lock);
    EXPECT_EQ(handler.open.size(), 1u) << "only the first peer is open";
  }
  // Each look: the timer, then the listener's report; one more for the connect.
  EXPECT_LE(windowWakeups, 2u * kLooks + 4) << "the loop woke " << windowWakeups << " times";
  EXPECT_LT(windowCpu, std::chrono::milliseconds(150)) << windowCpu.count() << " us of CPU";
  ASSERT_TRUE(peer.SendAll("late"));
  EXPECT_EQ(ReadSome(peer, 6), "[late]");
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
    if (!c.foreignFileThere) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(AskOverPath(path, "hi", 4), c.answer);
    EXPECT_EQ(server.RefusedPeers(), c.acceptOwn || c.foreignFileThere ? 0u : 1u);
    server.Stop();
    EXPECT_EQ(std::filesystem::exists(path), c.foreignFileThere);
  }
}

}  // namespace
}  // namespace platform::tcp
