#include "platform/netfilter/proc_net_tcp.h"

#include <gtest/gtest.h>

namespace platform::netfilter {
namespace {

// As the kernel prints them on a little-endian machine.
constexpr const char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 31337 1 0000 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 424242 1 0000 20 4 30 10 -1\n"
    "   2: 0F02000A:8E1C 22D8B85D:0050 01 00000000:00000000 00:00000000 00000000  1002        0 55 1 0000 20 4 30 10 -1\n";

constexpr const char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1003        0 777 1 0000 20 4 30 10 -1\n";

TEST(ProcNetTcpTest, FindsTheRowOfASocketByItsEndpoints) {
  struct Case {
    const char* name;
    const char* table;
    int family;
    const char* local;
    const char* remote;
    std::uint32_t uid;
    std::uint64_t inode;  // 0: not found
  };
  const Case cases[] = {
      {"loopback", kTcp, AF_INET, "127.0.0.1:54321", "127.0.0.1:8080", 1001, 424242},
      {"outside address", kTcp, AF_INET, "10.0.2.15:36380", "93.184.216.34:80", 1002, 55},
      {"ipv6 loopback", kTcp6, AF_INET6, "[::1]:54321", "[::1]:8080", 1003, 777},
      {"ports swapped", kTcp, AF_INET, "127.0.0.1:8080", "127.0.0.1:54321", 0, 0},
      {"wrong family", kTcp6, AF_INET, "127.0.0.1:54321", "127.0.0.1:8080", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = FindProcNetTcpRow(c.table, c.family, *Endpoint::Parse(c.local), *Endpoint::Parse(c.remote));
    if (c.inode == 0) {
      EXPECT_FALSE(row.has_value());
      continue;
    }
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->uid, c.uid);
    EXPECT_EQ(row->inode, c.inode);
  }
}

TEST(ProcNetTcpTest, RejectsMalformedRows) {
  const char* rows[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "",
      "   1: 0100007F:D431",
      "   1: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 1001 0",
      "   1: 0100007G:D431 0100007F:1F90 01 0:0 00:0 0 1001 0 5",
      "   1: 0100007F-D431 0100007F:1F90 01 0:0 00:0 0 1001 0 5",
      "   1: 0100007F:1D431 0100007F:1F90 01 0:0 00:0 0 1001 0 5",
      "   1: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 4294967296 0 5",
      "   1: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 -1 0 5",
      "   1: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 1001 0 99999999999999999999",
      "   x: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 1001 0 5",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(ParseProcNetTcpRow(row, AF_INET).has_value());
  }
  EXPECT_TRUE(ParseProcNetTcpRow("   1: 0100007F:D431 0100007F:1F90 01 0:0 00:0 0 1001 0 5", AF_INET).has_value());
}

}  // namespace
}  // namespace platform::netfilter
