#include "platform/launch/file_identity.h"

#include <sys/fsuid.h>

#include <thread>

namespace platform::launch {

bool RunWithFileIdentity(std::uint32_t uid, std::uint32_t gid, const std::function<void()>& work) {
  bool ran = false;
  // setfsuid and setfsgid change the calling thread alone, which is why the
  // work gets a thread of its own; the thread's identity ends with it.
  std::thread worker([&] {
    setfsgid(gid);
    setfsuid(uid);
    // Each call answers the previous value; asking again tells whether the
    // change took.
    if (static_cast<std::uint32_t>(setfsgid(static_cast<gid_t>(-1))) != gid) return;
    if (static_cast<std::uint32_t>(setfsuid(static_cast<uid_t>(-1))) != uid) return;
    work();
    ran = true;
  });
  worker.join();
  return ran;
}

}  // namespace platform::launch
