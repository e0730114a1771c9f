// ks_client_start_probe: begins as a client program of the suite does
// (platform/launch/client_process.h), then tells on descriptor 3 what that
// left it: "undumpable=<0|1> listener=<its descriptor or -1> key=<0|1>
// sockets=<the sockets it still holds, listener included>" and a newline,
// and waits until a signal ends it (two minutes at the latest).
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/crypto/member_key.h"
#include "platform/launch/client_process.h"

int main() {
  const bool undumpable = platform::launch::BeginClientProcess();
  const char* listener = std::getenv("KS_LISTENER_FD");
  const bool key = platform::crypto::MemberProtect("probe", "probe").has_value();
  int sockets = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) {
      struct stat st {};
      if (entry->d_name[0] != '.' && ::fstatat(::dirfd(folder), entry->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) {
        ++sockets;
      }
    }
    ::closedir(folder);
  }
  const std::string report = "undumpable=" + std::to_string(undumpable && ::prctl(PR_GET_DUMPABLE) == 0) +
                             " listener=" + (listener != nullptr ? listener : "-1") + " key=" +
                             std::to_string(key) + " sockets=" + std::to_string(sockets) + "\n";
  platform::UniqueFd toTest(3);  // handed over by the test
  if (::write(toTest.Get(), report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 1;
  toTest.Reset();
  ::sleep(120);
  return 0;
}
