#include "platform/hostdb/host_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace platform::hostdb;

// Both look-ups are answered from the host files for the loopback name, so
// they need no network.
TEST(HostDb, LoopbackResolvesWithWinsockFamilies) {
  HostEntry* byname = GetHostByName("localhost");
  ASSERT_NE(byname, nullptr);
  EXPECT_EQ(byname->h_addrtype, kFamilyInet);
  ASSERT_EQ(byname->h_length, 4);
  ASSERT_NE(byname->h_addr_list[0], nullptr);
  EXPECT_EQ(static_cast<unsigned char>(byname->h_addr_list[0][0]), 127);

  const char loopback[4] = {127, 0, 0, 1};
  HostEntry* byaddr = GetHostByAddr(loopback, 4, kFamilyInet);
  ASSERT_NE(byaddr, nullptr);
  EXPECT_NE(std::strlen(byaddr->h_name), 0u);
  EXPECT_EQ(byaddr->h_addrtype, kFamilyInet);
}

TEST(HostDb, RefusesMismatchedAddressLengthsAndFamilies) {
  const char addr[16] = {127, 0, 0, 1};
  EXPECT_EQ(GetHostByAddr(addr, 16, kFamilyInet), nullptr);
  EXPECT_EQ(GetHostByAddr(addr, 4, kFamilyInet6), nullptr);
  EXPECT_EQ(GetHostByAddr(addr, 4, 10), nullptr);  // Linux's AF_INET6 number is not Winsock's
  EXPECT_EQ(GetHostByAddr(nullptr, 4, kFamilyInet), nullptr);
  EXPECT_EQ(GetHostByName(nullptr), nullptr);
}
