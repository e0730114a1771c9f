// Stands in for the core's answer to the client's request to start its
// view: a root process holding no group of the client's starts the view
// program for the client's user with platform/launch's StartViewInUserDesktop,
// as the core does. Arguments: the client's pid, the view program, the token.
// Exit status 0 when the view was started.
//
// The view runs as root here, with root's home from the account: a mount
// namespace of the probe's own, which the view inherits, puts an empty
// folder over that home, so nothing is written into the real one.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/launch/desktop_launch.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // The core runs as root with root's own groups alone.
  if (setgroups(0, nullptr) != 0) return 3;
  const passwd* account = getpwuid(getuid());
  if (account == nullptr || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", account->pw_dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    return 4;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  return platform::launch::StartViewInUserDesktop(getuid(), pid, argv[2], argv[3]) ==
                 platform::launch::LaunchResult::Ok
             ? 0
             : 1;
}
