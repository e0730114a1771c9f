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

// Every byte's width, and zeros inside a number, in a record's address.
TEST(FwAddress, EveryByteIsWrittenWhole) {
  const struct {
    FW_ADDRESS address;
    const wchar_t* text;
  } cases[] = {
      {MakeIPv4Address(0, 0, 0, 0), L"0.0.0.0"},
      {MakeIPv4Address(10, 203, 0, 1), L"10.203.0.1"},
      {MakeIPv4Address(100, 105, 110, 9), L"100.105.110.9"},
      {MakeIPv4Address(255, 255, 255, 255), L"255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIPv4Address(c.address), c.text);
    EXPECT_EQ(FormatIPAddress(c.address), c.text);
  }
}

}  // namespace
}  // namespace NrvFire
