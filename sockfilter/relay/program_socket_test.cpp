#include "sockfilter/relay/program_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace sockfilter {
namespace {

// The program's socket, of every kind a program connects, ends at the
// helper: what the program writes, the helper reads, and the program's
// socket is connected from then on (a socket that does not block too).
TEST(ProgramSocketTest, EveryKindOfProgramSocketIsConnectedToTheHelper) {
  struct Case {
    const char* what;
    int family;
    bool nonBlocking;
    bool v6Only;
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, false, false},
      {"IPv4, not blocking", AF_INET, true, false},
      {"IPv6 (to the helper's IPv4 listener, mapped)", AF_INET6, true, false},
      {"IPv6 only (to ::1)", AF_INET6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::UniqueFd program(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC | (c.nonBlocking ? SOCK_NONBLOCK : 0), 0));
    ASSERT_TRUE(program.Valid());
    const int only = c.v6Only ? 1 : 0;
    if (c.family == AF_INET6) setsockopt(program.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    EXPECT_EQ(StreamFamilyOf(program.Get()), c.family);
    HelperEnd end = ConnectProgramToHelper(program.Get(), c.family, 10000);
    if (c.v6Only && end.error == EADDRNOTAVAIL) continue;  // no IPv6 loopback here
    ASSERT_EQ(end.error, 0) << std::strerror(end.error);
    ASSERT_TRUE(end.fd.Valid());
    ASSERT_EQ(::send(program.Get(), "hello", 5, MSG_NOSIGNAL), 5);
    char got[8] = {};
    pollfd wait{end.fd.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 10000), 1);
    EXPECT_EQ(::recv(end.fd.Get(), got, sizeof got, 0), 5);
    EXPECT_EQ(std::string(got), "hello");
  }
  platform::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(StreamFamilyOf(file.Get()), 0);
}

}  // namespace
}  // namespace sockfilter
