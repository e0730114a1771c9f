#include "platform/nrvfire/fw_address.h"

#include <gtest/gtest.h>

namespace NrvFire {
namespace {

TEST(FwAddress, DottedTextOnlyForIPv4) {
  EXPECT_EQ(FormatIPv4Address(MakeIPv4Address(192, 168, 0, 255)), L"192.168.0.255");
  FW_ADDRESS v6;
  v6.ipVersion = FW_IP_VERSION_6;
  EXPECT_EQ(FormatIPv4Address(v6), L"");
  EXPECT_EQ(FormatIPv4Address(FW_ADDRESS{}), L"");
}

}  // namespace
}  // namespace NrvFire
