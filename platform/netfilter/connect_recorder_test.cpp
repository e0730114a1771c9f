// The kernel program that notes each connect's process, loaded and attached
// at a cgroup2 folder of the test's own (ScratchCgroup), so it sees only the
// test's sockets. Needs root.
#include "platform/netfilter/connect_recorder.h"

#include <grp.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/testing/scratch_cgroup.h"
#include "platform/process/process_identity.h"

#ifndef SO_COOKIE
#define SO_COOKIE 57
#endif

namespace platform::netfilter {
namespace {

TEST(Cgroup2MountTest, FindsTheHierarchysRootMount) {
  struct Case {
    const char* what;
    const char* mountInfo;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"hybrid: v1 controllers and the unified folder",
       "25 1 0:23 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
       "26 25 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
       "27 25 0:25 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/unified"},
      {"unified, with optional fields", "30 1 0:26 / /sys/fs/cgroup rw shared:9 master:2 - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"a folder inside the hierarchy mounted elsewhere is passed over",
       "40 1 0:26 /system.slice /mnt/slice rw - cgroup2 cgroup2 rw\n"
       "41 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"escaped spaces undone", "41 1 0:26 / /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw", "/mnt/my cgroups"},
      {"only v1", "27 25 0:25 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", std::nullopt},
      {"a source named cgroup2 is not the type", "50 1 0:30 / /x rw - tmpfs cgroup2 rw\n", std::nullopt},
      {"cut lines", "41 1 0:26 / - cgroup2\n41 1\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindCgroup2Mount(c.mountInfo), c.expected);
  }
}

std::uint64_t CookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  return getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

long Bpf(int command, bpf_attr& attr) { return syscall(__NR_bpf, command, &attr, sizeof attr); }

class ConnectRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(m_cgroup.why_not(), "");
    std::string why;
    m_recorder = ConnectRecorder::Attach(m_cgroup.folder(), &why);
    ASSERT_NE(m_recorder, nullptr) << why;
  }

  testing::ScratchCgroup m_cgroup;
  std::unique_ptr<ConnectRecorder> m_recorder;
};

// A process of another user connects a TCP socket of each family and a UDP
// one, then a child it forks calls connect() again on the TCP socket: each
// TCP socket's note names the process that connected it, by its pid, start
// and uid; the UDP socket and a socket made outside the folder have none.
TEST_F(ConnectRecorderTest, NotesTheProcessThatConnectsEachTcpSocket) {
  UniqueFd listener4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd listener6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t length = Endpoint::Loopback4(0).ToSockaddr(&ss);
  ASSERT_EQ(bind(listener4.Get(), reinterpret_cast<sockaddr*>(&ss), length), 0);
  length = Endpoint::Loopback6(0).ToSockaddr(&ss);
  ASSERT_EQ(bind(listener6.Get(), reinterpret_cast<sockaddr*>(&ss), length), 0);
  ASSERT_EQ(listen(listener4.Get(), 4), 0);
  ASSERT_EQ(listen(listener6.Get(), 4), 0);
  const Endpoint servers[] = {*LocalEndpointOf(listener4.Get()), *LocalEndpointOf(listener6.Get())};
  const uid_t uid = testing::UnusedOrdinaryUid();

  UniqueFd reportRead, reportWrite, releaseRead, releaseWrite;
  ASSERT_TRUE(OpenPipe(reportRead, reportWrite, O_CLOEXEC));
  ASSERT_TRUE(OpenPipe(releaseRead, releaseWrite, O_CLOEXEC));
  ASSERT_TRUE(m_cgroup.Enter());
  const pid_t child = fork();
  if (child == 0) {
    // [0..2] the cookies of the TCP v4, TCP v6 and UDP sockets; [3] errno
    // of the second connect, made by a child of this process.
    std::uint64_t report[4] = {};
    // The test's ends: the release comes when the test closes its own.
    releaseWrite.Reset();
    reportRead.Reset();
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    int sockets[3];
    for (int i = 0; i < 2; ++i) {
      sockets[i] = socket(servers[i].family, SOCK_STREAM, 0);
      const socklen_t n = servers[i].ToSockaddr(&ss);
      if (connect(sockets[i], reinterpret_cast<sockaddr*>(&ss), n) != 0) _exit(3);
    }
    sockets[2] = socket(AF_INET, SOCK_DGRAM, 0);
    const socklen_t n = Endpoint::Loopback4(9).ToSockaddr(&ss);
    if (connect(sockets[2], reinterpret_cast<sockaddr*>(&ss), n) != 0) _exit(4);
    for (int i = 0; i < 3; ++i) report[i] = CookieOf(sockets[i]);
    const pid_t again = fork();
    if (again == 0) {
      const socklen_t m = servers[0].ToSockaddr(&ss);
      _exit(connect(sockets[0], reinterpret_cast<sockaddr*>(&ss), m) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(again, &status, 0);
    report[3] = WIFEXITED(status) ? static_cast<std::uint64_t>(WEXITSTATUS(status)) : 255;
    if (write(reportWrite.Get(), report, sizeof report) != sizeof report) _exit(5);
    char done;
    (void)!read(releaseRead.Get(), &done, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(m_cgroup.Leave());
  reportWrite.Reset();
  releaseRead.Reset();
  std::uint64_t report[4] = {};
  const bool reported = read(reportRead.Get(), report, sizeof report) == sizeof report;
  const auto childStart = platform::process::ProcessHandle::Open(static_cast<std::uint32_t>(child));
  std::optional<std::uint64_t> start = childStart ? childStart->StartTime() : std::nullopt;
  // Before the child goes: sock_diag finds the accepted connections' other
  // ends while they are open.
  UniqueFd accepted4(reported ? accept4(listener4.Get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  std::optional<SocketOwner> diag;
  if (accepted4) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(accepted4.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    diag = LookupSocketBySockDiag(*Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength),
                                  servers[0]);
  }
  releaseWrite.Reset();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(reported) << "child ended with " << status;
  ASSERT_TRUE(start.has_value());

  // sock_diag reports the cookie the notes are kept by.
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(diag->cookie, report[0]);
  EXPECT_EQ(diag->uid, uid);
  EXPECT_EQ(report[3], static_cast<std::uint64_t>(EISCONN)) << "a connected socket was connected again";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "TCP v4" : "TCP v6");
    const auto note = m_recorder->Find(report[i]);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->tgid, static_cast<std::uint32_t>(child));
    EXPECT_EQ(note->uid, uid);
    EXPECT_EQ(note->startTicks, *start);
  }
  EXPECT_FALSE(m_recorder->Find(report[2]).has_value()) << "UDP";
  EXPECT_FALSE(m_recorder->Find(0).has_value());
  // Outside the folder: not seen.
  UniqueFd outside(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  length = servers[0].ToSockaddr(&ss);
  ASSERT_EQ(connect(outside.Get(), reinterpret_cast<sockaddr*>(&ss), length), 0);
  EXPECT_FALSE(m_recorder->Find(CookieOf(outside.Get())).has_value());
  EXPECT_EQ(m_recorder->found(), 2u);
}

// Only the kernel program writes the notes: the relay's descriptor of them
// stays in the relay and cannot write them, nor can one reached by the map's
// id (which takes CAP_SYS_ADMIN); another user cannot reach them at all.
TEST_F(ConnectRecorderTest, TheNotesCannotBeWrittenOrReachedByAnyoneElse) {
  const int map = m_recorder->MapFdForTesting();
  ASSERT_GE(map, 0);
  EXPECT_NE(fcntl(map, F_GETFD) & FD_CLOEXEC, 0);

  std::uint64_t cookie = 1;
  std::uint8_t value[16] = {};
  const auto update = [&](int fd) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(fd);
    attr.key = reinterpret_cast<std::uint64_t>(&cookie);
    attr.value = reinterpret_cast<std::uint64_t>(value);
    attr.flags = BPF_ANY;
    return Bpf(BPF_MAP_UPDATE_ELEM, attr) == 0 ? 0 : errno;
  };
  EXPECT_EQ(update(map), EPERM);

  bpf_map_info info{};
  bpf_attr attr{};
  attr.info.bpf_fd = static_cast<std::uint32_t>(map);
  attr.info.info_len = sizeof info;
  attr.info.info = reinterpret_cast<std::uint64_t>(&info);
  ASSERT_EQ(Bpf(BPF_OBJ_GET_INFO_BY_FD, attr), 0) << std::strerror(errno);
  const auto byId = [&] {
    bpf_attr get{};
    get.map_id = info.id;
    return static_cast<int>(Bpf(BPF_MAP_GET_FD_BY_ID, get));
  };
  UniqueFd rootsCopy(byId());
  ASSERT_TRUE(rootsCopy) << std::strerror(errno);
  EXPECT_EQ(update(rootsCopy.Get()), EPERM);

  const uid_t uid = testing::UnusedOrdinaryUid();
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    const int fd = byId();
    _exit(fd >= 0 ? 0 : (errno == EPERM ? 1 : 3));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "another user's process reached the notes by their id";
}

// Loaded in a pid namespace of its own (a container's relay), the program
// notes pids as that namespace numbers them, and no task outside it: such a
// task's pid would name another process there, or none.
TEST_F(ConnectRecorderTest, InAPidNamespaceOnlyItsOwnTasksAreNotedByItsPids) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t length = Endpoint::Loopback4(0).ToSockaddr(&ss);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&ss), length), 0);
  ASSERT_EQ(listen(listener.Get(), 4), 0);
  const Endpoint server = *LocalEndpointOf(listener.Get());
  m_recorder.reset();
  ASSERT_TRUE(m_cgroup.Enter());
  // The test's own socket, made in the folder from outside the namespace.
  UniqueFd outside(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // [0] the outsider's cookie in; out: [0] whether the namespace's own
  // socket was noted with pid 1, [1] whether the outsider's was noted.
  UniqueFd toRead, toWrite, fromRead, fromWrite;
  ASSERT_TRUE(OpenPipe(toRead, toWrite, O_CLOEXEC));
  ASSERT_TRUE(OpenPipe(fromRead, fromWrite, O_CLOEXEC));
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    const pid_t inner = fork();
    if (inner == 0) {
      std::string why;
      auto recorder = ConnectRecorder::Attach(m_cgroup.folder(), &why);
      std::uint64_t answer[2] = {0, 0};
      if (recorder) {
        const int own = socket(AF_INET, SOCK_STREAM, 0);
        const socklen_t n = server.ToSockaddr(&ss);
        const auto note = connect(own, reinterpret_cast<sockaddr*>(&ss), n) == 0
                              ? recorder->Find(CookieOf(own)) : std::nullopt;
        answer[0] = note && note->tgid == 1 ? 1 : 0;
        std::uint64_t cookie = 0;
        if (write(fromWrite.Get(), answer, 1) != 1) _exit(3);  // loaded
        if (read(toRead.Get(), &cookie, sizeof cookie) != sizeof cookie) _exit(4);
        answer[1] = recorder->Find(cookie).has_value() ? 1 : 0;
      } else {
        answer[0] = 2;  // not loaded
        if (write(fromWrite.Get(), answer, 1) != 1) _exit(3);
      }
      _exit(write(fromWrite.Get(), answer, sizeof answer) == sizeof answer ? 0 : 5);
    }
    int status = 0;
    waitpid(inner, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
  }
  ASSERT_GT(outer, 0);
  toRead.Reset();
  fromWrite.Reset();
  char loaded = 0;
  ASSERT_EQ(read(fromRead.Get(), &loaded, 1), 1);
  if (loaded != 2) {
    length = server.ToSockaddr(&ss);
    ASSERT_EQ(connect(outside.Get(), reinterpret_cast<sockaddr*>(&ss), length), 0);
    const std::uint64_t cookie = CookieOf(outside.Get());
    ASSERT_EQ(write(toWrite.Get(), &cookie, sizeof cookie), static_cast<ssize_t>(sizeof cookie));
  }
  std::uint64_t answer[2] = {};
  const bool answered = read(fromRead.Get(), answer, sizeof answer) == sizeof answer;
  int status = 0;
  waitpid(outer, &status, 0);
  EXPECT_TRUE(m_cgroup.Leave());
  ASSERT_TRUE(answered) << status;
  ASSERT_NE(answer[0], 2u) << "the kernel refused the program in a pid namespace (before 6.10)";
  EXPECT_EQ(answer[0], 1u) << "the namespace's own connect, by its pid there";
  EXPECT_EQ(answer[1], 0u) << "a task outside the namespace was noted";
}

}  // namespace
}  // namespace platform::netfilter
