// The launcher's hand-over to a client program and its guard, end to end
// with a program that begins as the suite's clients do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/crypto/member_key.h"
#include "platform/launch/user_spawn.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/process/genuine_process.h"
#include "tests/testkit/test_root.h"

namespace platform::launch {
namespace {

constexpr std::uint32_t kNobody = 65534;

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(ClientStart, TheProgramGetsItsListenerAndKeyKeepsNoOtherSocketAndComesUpUndumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  struct stat rootBefore {};
  ASSERT_EQ(::stat(testkit::TestRoot().c_str(), &rootBefore), 0);
  ::chmod(testkit::TestRoot().c_str(), 0711);

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  std::uint64_t inode = 0;
  UniqueFd listener = pipe::BindListenerSocket(kNobody, &inode);
  ASSERT_TRUE(listener.Valid());
  UniqueFd key = crypto::MemberKeyPipe(kNobody);
  ASSERT_TRUE(key.Valid());
  // A socket of the starter's that the program must not keep.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd kept(pair[0]);
  UniqueFd other(pair[1]);

  SpawnRequest request;
  request.program = KS_CLIENT_START_PROBE;
  request.uid = kNobody;
  request.descriptors = {reportWrite.Get(), listener.Get(), key.Get(), kept.Get()};
  request.environment = {"KS_LISTENER_FD=4", "KS_MEMBER_KEY_FD=5"};
  request.guardUntilUndumpable = true;
  std::int32_t pid = 0;
  ASSERT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::Ok);
  reportWrite.Reset();
  listener.Reset();
  key.Reset();
  kept.Reset();

  // Back from the start, the program is already what root can trust: its
  // guard let go only once it was non-dumpable, and nothing traces it.
  const auto handle = process::ProcessHandle::Open(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(handle);
  process::GenuineRequirements requirements;
  requirements.uid = kNobody;
  requirements.program = KS_CLIENT_START_PROBE;
  requirements.socketInode = inode;
  EXPECT_EQ(process::CheckGenuineProcess(*handle, requirements), process::GenuineVerdict::kGenuine)
      << process::GenuineVerdictName(process::CheckGenuineProcess(*handle, requirements));

  EXPECT_EQ(ReadAll(reportRead.Get()), "undumpable=1 listener=4 key=1 sockets=1\n");
  ::kill(pid, SIGKILL);
  ::chmod(testkit::TestRoot().c_str(), rootBefore.st_mode & 07777);
}

TEST(ClientStart, AProgramStartedByHandHasNoListenerAndNoKey) {
  // What the launcher did not hand over is refused: a variable that names a
  // descriptor that is no bound, idle socket.
  ASSERT_EQ(::setenv(pipe::kListenerFdVariable, "0", 1), 0);
  EXPECT_EQ(pipe::TakeInheritedListener(), -1);
  EXPECT_EQ(::getenv(pipe::kListenerFdVariable), nullptr);
  UniqueFd connected, peer;
  ASSERT_TRUE(OpenSocketPair(connected, peer, SOCK_STREAM | SOCK_CLOEXEC));
  const std::string named = std::to_string(connected.Get());
  ASSERT_EQ(::setenv(pipe::kListenerFdVariable, named.c_str(), 1), 0);
  EXPECT_EQ(pipe::TakeInheritedListener(), -1) << "a connected socket is no listener";
  connected.Reset();
  peer.Reset();
  ASSERT_EQ(::setenv(crypto::kMemberKeyFdVariable, "nonsense", 1), 0);
  EXPECT_FALSE(crypto::TakeMemberKey());
  EXPECT_EQ(::getenv(crypto::kMemberKeyFdVariable), nullptr);
}

}  // namespace
}  // namespace platform::launch
