#include "platform/netfilter/conntrack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::netfilter {
namespace {

TEST(ConntrackTest, FindsTheOriginalTupleByTheReplyTuple) {
  // A redirected connection whose source port NAT changed from 40000 to
  // 40001, beside an unrelated one and lines that are no TCP or malformed.
  const std::string table =
      "ipv4     2 udp      17 29 src=127.0.0.1 dst=127.0.0.53 sport=5000 dport=53 src=127.0.0.53 dst=127.0.0.1 "
      "sport=53 dport=5000 mark=0 zone=0 use=2\n"
      "ipv4     2 tcp      6 431999 ESTABLISHED src=127.0.0.1 dst=10.1.1.1 sport=40000 dport=80 src=127.0.0.1 "
      "dst=127.0.0.1 sport=4000 dport=40001 [ASSURED] mark=0 zone=0 use=2\n"
      "ipv4     2 tcp      6 431999 ESTABLISHED src=127.0.0.1 dst=10.1.1.2 sport=40000\n"
      "ipv6     10 tcp      6 119 TIME_WAIT src=0000:0000:0000:0000:0000:0000:0000:0001 "
      "dst=2001:0db8:0000:0000:0000:0000:0000:0001 sport=40000 dport=443 src=0000:0000:0000:0000:0000:0000:0000:0001 "
      "dst=0000:0000:0000:0000:0000:0000:0000:0001 sport=4000 dport=40001 mark=0 zone=0 use=2\n";
  struct Case {
    const char* name;
    Endpoint reply_source;
    Endpoint reply_destination;
    std::optional<ConntrackTuple> original;
  };
  const Case cases[] = {
      {"v4", *Endpoint::Parse("127.0.0.1:4000"), *Endpoint::Parse("127.0.0.1:40001"),
       ConntrackTuple{*Endpoint::Parse("127.0.0.1:40000"), *Endpoint::Parse("10.1.1.1:80")}},
      {"v6", *Endpoint::Parse("[::1]:4000"), *Endpoint::Parse("[::1]:40001"),
       ConntrackTuple{*Endpoint::Parse("[::1]:40000"), *Endpoint::Parse("[2001:db8::1]:443")}},
      {"the original direction does not count", *Endpoint::Parse("127.0.0.1:40000"),
       *Endpoint::Parse("10.1.1.1:80"), std::nullopt},
      {"udp does not count", *Endpoint::Parse("127.0.0.53:53"), *Endpoint::Parse("127.0.0.1:5000"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindOriginalInConntrackTable(table, c.reply_source, c.reply_destination), c.original);
  }
}

TEST(ConntrackTest, ReadsTheOriginalTupleOfACtnetlinkMessage) {
  // CTA_TUPLE_ORIG 127.0.0.1:40000 -> 10.1.1.1:80 (TCP), as the kernel sends it
  // (the same bytes seed the fuzz target's corpus).
  const std::vector<std::uint8_t> message = {
      0x48, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
      0x00, 0x00, 0x34, 0x00, 0x01, 0x80, 0x14, 0x00, 0x01, 0x80, 0x08, 0x00, 0x01, 0x00, 0x7f, 0x00, 0x00, 0x01,
      0x08, 0x00, 0x02, 0x00, 0x0a, 0x01, 0x01, 0x01, 0x1c, 0x00, 0x02, 0x80, 0x05, 0x00, 0x01, 0x00, 0x06, 0x00,
      0x00, 0x00, 0x06, 0x00, 0x02, 0x00, 0x9c, 0x40, 0x00, 0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x50, 0x00, 0x00};
  ASSERT_FALSE(message.empty());
  const auto tuple = ParseConntrackMessage(message.data(), message.size());
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(tuple->source, *Endpoint::Parse("127.0.0.1:40000"));
  EXPECT_EQ(tuple->destination, *Endpoint::Parse("10.1.1.1:80"));
  // Cut anywhere, it is refused rather than misread.
  for (std::size_t size = 0; size < message.size(); ++size) {
    const auto cut = ParseConntrackMessage(message.data(), size);
    EXPECT_FALSE(cut.has_value()) << size;
  }
}

}  // namespace
}  // namespace platform::netfilter
