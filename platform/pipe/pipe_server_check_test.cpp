// The connecting side's check of who serves a user's listener pipe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_name.h"
#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;

namespace platform::pipe {
namespace {

constexpr std::uint32_t kNobody = 65534;

TEST(PipeServerCheck, OnlyTheUserOrRootServesAUsersListenerPipe) {
  PipeAddress user;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Listener-S-1-22-1-4242", user), PipeResult::Ok);
  PipeAddress service;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Filter", service), PipeResult::Ok);
  const struct {
    const char* what;
    const PipeAddress* address;
    PeerCredentials server;
    bool rightful;
  } cases[] = {
      {"the user", &user, {1, 4242, 4242, true}, true},
      {"root", &user, {1, 0, 0, true}, true},
      {"another user", &user, {1, kNobody, kNobody, true}, false},
      {"another user in the user's group", &user, {1, 4243, 4242, true}, false},
      {"an unknown listener", &user, {0, 4242, 4242, false}, false},
      {"anyone on a service pipe", &service, {1, kNobody, kNobody, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRightfulServer(*c.address, c.server), c.rightful) << c.what;
}

void BindAndListen(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::_exit(4);
  }
}

TEST(PipeServerCheck, ConnectRefusesAnotherUsersSocketOnAUsersPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must listen as uid 65534";
  // nobody must reach two folders: the victim's, as if it had squatted it,
  // and its own.
  const fs::path root = testkit::TestRoot();
  PipeAddress victim;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Listener-S-1-22-1-4242", victim), PipeResult::Ok);
  PipeAddress own;
  ASSERT_EQ(ResolvePipeName(L"BKWCore_Listener-S-1-22-1-65534", own), PipeResult::Ok);
  struct stat rootBefore{};
  ASSERT_EQ(::stat(root.c_str(), &rootBefore), 0);
  for (const PipeAddress* a : {&victim, &own}) {
    fs::create_directories(a->folder);
    for (fs::path p = a->folder; p != root; p = p.parent_path()) ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(a->folder.c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);

  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    BindAndListen(victim.socketPath);
    BindAndListen(own.socketPath);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
    char ignored;
    (void)::read(done[0], &ignored, 1);  // until the parent is through
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  ConnectOptions options;
  options.waitMs = 0;
  PipeConnection connection;
  EXPECT_EQ(ConnectPipe(L"BKWCore_Listener-S-1-22-1-4242", connection, options), PipeResult::AccessDenied);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(ConnectPipe(L"BKWCore_Listener-S-1-22-1-65534", connection, options), PipeResult::Ok);
  EXPECT_EQ(connection.Peer().uid, kNobody);
  connection.Close();

  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::chmod(root.c_str(), rootBefore.st_mode & 07777);
}

}  // namespace
}  // namespace platform::pipe
