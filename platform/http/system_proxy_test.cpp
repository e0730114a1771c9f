#include "platform/http/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::http {
namespace {

TEST(SystemProxy, TakesHttpProxiesAndDirectOnly) {
  const struct {
    const char* address;
    bool usable;
    const char* hostPort;
  } cases[] = {
      {"direct://", true, ""},
      {"http://proxy.example:3128", true, "proxy.example:3128"},
      {"http://proxy.example:3128/", true, "proxy.example:3128"},
      {"http://user:secret@proxy.example:8080", true, "proxy.example:8080"},
      {"http://[::1]:8080/path?q", true, "[::1]:8080"},
      {"http://", false, ""},
      {"socks5://proxy.example:1080", false, ""},
      {"pac+http://wpad/wpad.dat", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string hostPort = "stale";
    EXPECT_EQ(UsableProxyAddress(c.address, hostPort), c.usable) << c.address;
    EXPECT_EQ(hostPort, c.hostPort) << c.address;
  }
}

TEST(SystemProxy, FollowsTheEnvironment) {
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(SystemProxyFor("http://host.example/"), "");
  ::setenv("http_proxy", "http://127.0.0.1:3128/", 1);
  EXPECT_EQ(SystemProxyFor("http://host.example/"), "127.0.0.1:3128");
  ::setenv("no_proxy", "host.example", 1);
  EXPECT_EQ(SystemProxyFor("http://host.example/"), "");
  EXPECT_EQ(SystemProxyFor("http://other.example/"), "127.0.0.1:3128");
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace platform::http
