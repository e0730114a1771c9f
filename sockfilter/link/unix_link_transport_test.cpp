#include "sockfilter/link/unix_link_transport.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "sockfilter/core/client_link.h"

namespace sockfilter {
namespace {

constexpr std::uint32_t kMember = 1500;
constexpr std::uint32_t kSuite = 990;

TEST(UnixLinkTest, OnlyTheMembersListenerWithTheSuitesGroupOrRootsIsGenuine) {
  struct Case {
    const char* what;
    ListenerCredentials listener;
    std::optional<std::uint32_t> suite;
    bool genuine;
  };
  const std::vector<Case> cases = {
      {"her client, the group among its others", {1, kMember, kMember, {27, kSuite}}, kSuite, true},
      {"her client, the group its own", {1, kMember, kSuite, {}}, kSuite, true},
      {"root's listener", {1, 0, 0, {}}, kSuite, true},
      {"root's listener, no suite group known", {1, 0, 0, {}}, std::nullopt, true},
      {"a program of hers without the group", {1, kMember, kMember, {27}}, kSuite, false},
      {"another member's client", {1, kMember + 1, kSuite, {kSuite}}, kSuite, false},
      {"her listener when no suite group is known", {1, kMember, kMember, {kSuite}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsGenuineListener(c.listener, kMember, c.suite), c.genuine);
  }
}

// A listener at `path` in a child process with the given credentials; it
// answers each question "AB:Y" until killed (or says nothing).
class ListenerProcess {
 public:
  ListenerProcess(const std::filesystem::path& path, std::uint32_t uid, std::vector<gid_t> groups, bool answers) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    platform::UniqueFd readyIn(ends[0]);
    platform::UniqueFd readyOut(ends[1]);
    m_pid = fork();
    if (m_pid == 0) {
      readyIn.Reset();
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(1);
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.string().copy(address.sun_path, sizeof address.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) _exit(1);
      (void)::write(readyOut.Get(), "r", 1);
      for (;;) {
        platform::UniqueFd peer(::accept(fd, nullptr, nullptr));
        if (!peer) continue;
        char buffer[4096];
        std::string text;
        for (ssize_t n; (n = ::read(peer.Get(), buffer, sizeof buffer)) > 0;) {
          text.append(buffer, static_cast<std::size_t>(n));
          const std::size_t end = text.find("~~!");
          if (end == std::string::npos) continue;
          const std::string id = text.substr(0, text.find('!'));
          text.erase(0, end + 3);
          const std::string answer = "AB:Y!" + id + "~~!";
          if (answers) (void)::write(peer.Get(), answer.data(), answer.size());
        }
      }
    }
    readyOut.Reset();
    char byte = 0;
    m_ready = ::read(readyIn.Get(), &byte, 1) == 1;
  }
  ~ListenerProcess() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  bool Ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

// A folder that every user reaches (the listeners run as other users),
// removed with its sockets at the end of the test.
struct OpenFolder {
  OpenFolder() {
    char name[] = "/tmp/ks-unix-link-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path = name;
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  ~OpenFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

UnixLinkTransport::Options OptionsFor(const std::filesystem::path& path, std::uint32_t uid) {
  UnixLinkTransport::Options options;
  options.path = path;
  options.uid = uid;
  options.suiteGid = kSuite;
  options.sendTimeoutMs = 200;
  options.receiveTimeoutMs = 100;
  options.connectTimeoutMs = 1000;
  return options;
}

// Real listeners, their credentials as the kernel recorded them when they
// listened: the member's link asks only her genuine client (or root's), and
// a client that says nothing costs the question its limit and no more.
TEST(UnixLinkTest, AsksOnlyAListenerTheKernelVouchesFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const OpenFolder open;
  const std::filesystem::path& folder = open.path;
  struct Case {
    const char* what;
    std::uint32_t uid;
    std::vector<gid_t> groups;
    bool answers;
    bool reachable;
    RequestResult result;
  };
  const std::vector<Case> cases = {
      {"her genuine client", kMember, {kSuite}, true, true, RequestResult::Answered},
      {"a listener of hers without the group", kMember, {kMember}, true, false, RequestResult::SendFailed},
      {"another member's genuine client", kMember + 1, {kSuite}, true, false, RequestResult::SendFailed},
      {"her genuine client, silent", kMember, {kSuite}, false, true, RequestResult::NoReply},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = folder / ("link" + std::to_string(n++));
    ListenerProcess listener(path, c.uid, c.groups, c.answers);
    ASSERT_TRUE(listener.Ready());
    UnixLinkTransport transport(OptionsFor(path, kMember));
    ClientLink link(transport, 2000);
    EXPECT_EQ(link.Reachable(), c.reachable) << transport.LastError();
    const auto start = std::chrono::steady_clock::now();
    std::wstring reply;
    EXPECT_EQ(link.MakeRequest(L"AB:80,curl", reply), c.result) << transport.LastError();
    EXPECT_EQ(reply, c.result == RequestResult::Answered ? L"AB:Y" : L"");
    // Within the question's limit, plus the step under way (far below the
    // bare policy's minutes, on however loaded a machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 8));
    if (!c.reachable) {
      EXPECT_NE(transport.LastError().find("not the member's genuine client"), std::string::npos);
    }
  }
  // Nothing there at all.
  UnixLinkTransport nothing(OptionsFor(folder / "none", kMember));
  ClientLink link(nothing, 2000);
  EXPECT_FALSE(link.Reachable());
}

TEST(UnixLinkTest, ADescriptorTheProgramTookOverIsNeverWrittenTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as the member";
  const OpenFolder open;
  const std::filesystem::path& folder = open.path;
  ListenerProcess listener(folder / "link", kMember, {kSuite}, true);
  ASSERT_TRUE(listener.Ready());
  UnixLinkTransport transport(OptionsFor(folder / "link", kMember));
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
