// The credentials of a Unix socket's other end, as the kernel recorded them:
// a listener's supplementary groups come whole however many it holds (the
// first read has room for 256; more must be asked for again).
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/pipe/unix_peer.h"

namespace platform::pipe {
namespace {

// A child process that holds `groups` and listens at `path` until killed.
class GroupedListener {
 public:
  GroupedListener(const std::filesystem::path& path, const std::vector<gid_t>& groups) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    UniqueFd readyIn(ends[0]);
    UniqueFd readyOut(ends[1]);
    m_pid = ::fork();
    if (m_pid == 0) {
      readyIn.Reset();
      if (::setgroups(groups.size(), groups.data()) != 0) _exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.string().copy(address.sun_path, sizeof address.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) _exit(1);
      (void)::write(readyOut.Get(), "r", 1);
      for (;;) ::pause();
    }
    readyOut.Reset();
    char byte = 0;
    m_ready = ::read(readyIn.Get(), &byte, 1) == 1;
  }
  ~GroupedListener() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  bool Ready() const { return m_ready; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

TEST(UnixPeerTest, ReadsTheListenersGroupsWholeHoweverMany) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the listener its groups";
  char name[] = "/tmp/ks-unix-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path folder = name;
  struct Case {
    const char* what;
    std::size_t count;
  };
  const Case cases[] = {
      {"no supplementary group", 0},
      {"a few", 3},
      {"as many as the first read has room for", 256},
      {"more than the first read has room for", 300},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<gid_t> groups;
    for (std::size_t i = 0; i < c.count; ++i) groups.push_back(static_cast<gid_t>(20000 + i));
    const std::filesystem::path path = folder / ("listener" + std::to_string(n++));
    GroupedListener listener(path, groups);
    ASSERT_TRUE(listener.Ready());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::optional<UnixPeerCredentials> peer = ReadUnixPeerCredentials(fd.Get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(listener.Pid()));
    EXPECT_EQ(peer->uid, 0u);
    EXPECT_EQ(peer->groups, std::vector<std::uint32_t>(groups.begin(), groups.end()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Nothing is read as credentials where there is no peer: a zeroed record
// would read as root's.
TEST(UnixPeerTest, NoCredentialsWhereThereIsNoPeer) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd in(ends[0]);
  UniqueFd out(ends[1]);
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(ReadUnixPeerCredentials(-1));
  EXPECT_FALSE(ReadUnixPeerCredentials(in.Get()));
  EXPECT_FALSE(ReadUnixPeerCredentials(unconnected.Get()));
}

}  // namespace
}  // namespace platform::pipe
