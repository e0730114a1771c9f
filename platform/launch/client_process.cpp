#include "platform/launch/client_process.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/crypto/member_key.h"
#include "platform/pipe/inherited_listener.h"

namespace platform::launch {
namespace {

// The sockets among this process's descriptors from 3 on, but `keep`. Only
// sockets: what the libraries opened before main (a log, a device) stays.
std::vector<int> InheritedSockets(int keep) {
  std::vector<int> sockets;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return sockets;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own || fd == keep) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) sockets.push_back(static_cast<int>(fd));
  }
  ::closedir(folder);
  return sockets;
}

}  // namespace

bool BeginClientProcess() {
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const int listener = pipe::TakeInheritedListener();
  crypto::TakeMemberKey();
  // Sockets handed down to us that are not the listener are nobody's here.
  for (const int fd : InheritedSockets(listener)) UniqueFd{fd}.Reset();
  return undumpable;
}

}  // namespace platform::launch
