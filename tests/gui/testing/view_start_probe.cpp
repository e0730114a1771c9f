// Stands in for the core's answer to the client's request to start its
// view: a root process holding no group of the client's starts the view
// program for the client's user with platform/launch's StartViewForMember,
// as the core does, as the suite's view account. Arguments: the client's
// pid, the view program, the number of the view's end of its channel (a
// descriptor this probe inherited, as the core copies it from the client).
// Exit status 0 when the view was started.
//
// The view account exists for the probe and what it starts only: a mount
// namespace of the probe's own, which the view inherits, puts account files
// with the account over the system's, and an empty folder over root's home,
// so nothing is written into the real one.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/folders/known_folders.h"
#include "platform/launch/view_start.h"

namespace {

// `file` with `line` added, mounted over it.
bool AddLine(const std::filesystem::path& file, const std::filesystem::path& copy, const std::string& line) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::ofstream(copy) << text << line << '\n';
  ::chmod(copy.c_str(), 0644);
  return ::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A system id that neither an account nor a group has.
unsigned FreeSystemId() {
  for (unsigned id = 998; id >= 100; --id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  }
  return 0;
}

}  // namespace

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
  // The view account passes through the test's root to its folders there.
  if (::chmod(platform::folders::Root().c_str(), 0711) != 0) return 4;
  const unsigned id = FreeSystemId();
  const std::filesystem::path files = platform::folders::UnderRoot("/view-probe");
  std::filesystem::create_directories(files);
  const std::string name = platform::launch::kViewAccountName;
  if (id == 0 ||
      !AddLine("/etc/passwd", files / "passwd", name + ":x:" + std::to_string(id) + ":" + std::to_string(id) +
                                                    "::/nonexistent:/usr/sbin/nologin") ||
      !AddLine("/etc/group", files / "group", name + ":x:" + std::to_string(id) + ":")) {
    return 5;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const int channel = std::atoi(argv[3]);
  return platform::launch::StartViewForMember(getuid(), pid, argv[2], channel,
                                              platform::launch::ViewRunsAs::kViewAccount) ==
                 platform::launch::LaunchResult::Ok
             ? 0
             : 1;
}
