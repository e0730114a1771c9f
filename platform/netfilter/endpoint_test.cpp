#include "platform/netfilter/endpoint.h"

#include <gtest/gtest.h>

namespace platform::netfilter {
namespace {

TEST(EndpointTest, ParsesAndPrintsBothFamilies) {
  struct Case {
    const char* text;
    bool valid;
    bool loopback;
    bool unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true, true, false},
      {"127.9.9.9:1", true, true, false},
      {"93.184.216.34:443", true, false, false},
      {"0.0.0.0:8080", true, false, true},
      {"[::1]:65535", true, true, false},
      {"[::ffff:127.0.0.1]:80", true, true, false},
      {"[::]:80", true, false, true},
      {"[2001:db8::1]:0", true, false, false},
      {"127.0.0.1", false, false, false},
      {"127.0.0.1:65536", false, false, false},
      {"127.0.0.1:", false, false, false},
      {"127.0.0.1:8x", false, false, false},
      {"::1:80", false, false, false},
      {"[::1]80", false, false, false},
      {"[::1:80", false, false, false},
      {"300.0.0.1:80", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = Endpoint::Parse(c.text);
    ASSERT_EQ(e.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(e->ToString(), c.text);
    EXPECT_EQ(e->IsLoopback(), c.loopback);
    EXPECT_EQ(e->IsUnspecifiedAddress(), c.unspecified);
    sockaddr_storage ss{};
    const socklen_t len = e->ToSockaddr(&ss);
    EXPECT_EQ(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), e);
    EXPECT_FALSE(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len - 1).has_value());
  }
  EXPECT_EQ(Endpoint::Loopback4(8).ToString(), "127.0.0.1:8");
  EXPECT_EQ(Endpoint::Loopback6(8).ToString(), "[::1]:8");
  EXPECT_EQ(Endpoint{}.ToString(), "");
}

}  // namespace
}  // namespace platform::netfilter
