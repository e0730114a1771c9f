#include "platform/tcp/direct_connect.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform::tcp {

int DirectConnect(int fd, const sockaddr* address, socklen_t length) {
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

}  // namespace platform::tcp
