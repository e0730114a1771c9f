#include "platform/netfilter/socket_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "tests/testkit/test_root.h"

namespace platform::netfilter {
namespace {

namespace fs = std::filesystem;

// A made-up /proc: a socket table naming a socket the kernel does not have
// (so sock_diag finds nothing and the table is used), and processes holding
// descriptors.
class FakeProc {
 public:
  FakeProc() : root_(testkit::MakeTempDir("proc")) { fs::create_directories(root_ / "net"); }
  void SocketTable(const std::string& rows) {
    std::ofstream(root_ / "net" / "tcp") << "  sl  local_address rem_address   st ...\n" << rows;
  }
  void Process(int pid, const std::string& exe, const std::vector<std::string>& fd_links) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    fs::create_symlink(exe, dir / "exe");
    int fd = 0;
    for (const auto& link : fd_links) fs::create_symlink(link, dir / "fd" / std::to_string(fd++));
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(SocketOwnerTest, FallsBackToTheSocketTableAndFindsTheHoldingProcess) {
  FakeProc proc;
  // 192.0.2.7:40000 -> 198.51.100.9:443, uid 1234, inode 987654.
  proc.SocketTable("   0: 070200C0:9C40 096433C6:01BB 01 00000000:00000000 00:00000000 00000000  1234 0 987654 1\n");
  proc.Process(10, "/usr/bin/other", {"/dev/null", "socket:[98765]", "socket:[9876540]"});
  proc.Process(42, "/usr/bin/browser", {"/dev/null", "pipe:[5]", "socket:[987654]"});

  SocketOwnerFinder finder(proc.root());
  const Endpoint local = *Endpoint::Parse("192.0.2.7:40000");
  const Endpoint remote = *Endpoint::Parse("198.51.100.9:443");
  auto owner = finder.Find(local, remote);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->uid, 1234u);
  EXPECT_EQ(owner->inode, 987654u);
  EXPECT_EQ(owner->pid, 42);
  EXPECT_EQ(owner->executable, "/usr/bin/browser");

  // The process found last is asked first, and a socket nobody holds any
  // more has no process.
  EXPECT_EQ(finder.FindPidOfSocket(987654, 1234), 42);
  EXPECT_EQ(finder.FindPidOfSocket(98765, 1234), 10);
  EXPECT_EQ(finder.FindPidOfSocket(1, 1234), 0);

  EXPECT_FALSE(finder.Find(remote, local).has_value());
}

// Reading every process's descriptors is what made new connections slow on
// a busy machine; a user's sockets are looked for first in the processes
// where that user's sockets were found before.
TEST(SocketOwnerTest, AsksTheUsersRecentProcessesBeforeEveryProcess) {
  FakeProc proc;
  proc.Process(10, "/usr/bin/other", {"socket:[1]"});
  proc.Process(42, "/usr/bin/browser", {"socket:[100]", "socket:[101]"});
  proc.Process(43, "/usr/bin/mail", {"socket:[200]"});
  SocketOwnerFinder finder(proc.root());
  struct Case {
    std::uint64_t inode;
    std::uint32_t uid;
    pid_t pid;
    std::uint64_t full_scans;  // after the lookup
  };
  const Case cases[] = {
      {100, 1000, 42, 1},  // nothing remembered yet
      {101, 1000, 42, 1},  // the same process again
      {200, 1000, 43, 2},  // another process of the user
      {100, 1000, 42, 2},  // both are remembered now
      {200, 1000, 43, 2},
      {1, 2000, 10, 3},    // each uid remembers its own processes
      {999, 1000, 0, 4},   // a socket nobody holds: one full look, in vain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    EXPECT_EQ(finder.FindPidOfSocket(c.inode, c.uid), c.pid);
    EXPECT_EQ(finder.full_scans(), c.full_scans);
  }
  // A remembered process that has gone is passed over.
  fs::remove_all(proc.root() / "42");
  EXPECT_EQ(finder.FindPidOfSocket(100, 1000), 0);
}

// The thread keeps its netlink socket between questions: an answer of "no
// such socket" must not spoil the questions after it.
TEST(SocketOwnerTest, SockDiagFindsALiveSocketsUidQuestionAfterQuestion) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = Endpoint::Loopback4(0).ToSockaddr(&ss);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const Endpoint server = *LocalEndpointOf(listener);
  const auto connect_one = [&] {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t n = server.ToSockaddr(&ss);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&ss), n), 0);
    return client;
  };
  const int first = connect_one();
  const int second = connect_one();
  const Endpoint mine[] = {*LocalEndpointOf(first), *LocalEndpointOf(second)};
  const Endpoint nobody = *Endpoint::Parse("127.0.0.1:1");

  SocketOwnerFinder finder;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  const std::string exe(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int round = 0; round < 3; ++round) {
    for (const Endpoint& local : mine) {
      SCOPED_TRACE(local.ToString());
      EXPECT_TRUE(LookupSocketBySockDiag(local, server).has_value());
      const auto owner = finder.Find(local, server);
      ASSERT_TRUE(owner.has_value());
      EXPECT_EQ(owner->uid, geteuid());
      EXPECT_EQ(owner->pid, getpid());
      EXPECT_EQ(owner->executable, exe);
    }
    EXPECT_FALSE(LookupSocketBySockDiag(nobody, server).has_value());
  }
  close(first);
  close(second);
  close(listener);
}

}  // namespace
}  // namespace platform::netfilter
