#include "platform/hostdb/address_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::hostdb {
namespace {

// Every name here is answered from the host files or is numeric: no network.
TEST(AddressLookup, FirstIPv4AsWinsockText) {
  struct Case {
    std::wstring host;
    std::wstring service;
    std::wstring expected;
  } cases[] = {
      {L"localhost", L"443", L"127.0.0.1:443"},
      {L"127.0.0.1", L"8080", L"127.0.0.1:8080"},
      {L"192.0.2.7", L"0", L"192.0.2.7"},  // port 0 is left out, as Winsock does
      {L"localhost", L"", L"127.0.0.1"},
  };
  for (const Case& c : cases) {
    std::wstring text = L"unchanged";
    EXPECT_TRUE(LookUpFirstIPv4Address(c.host, c.service, text));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(AddressLookup, FailureLeavesTextAlone) {
  struct Case {
    std::wstring host;
    std::wstring service;
  } cases[] = {
      {std::wstring(L"localhost\0.evil", 15), L"443"},  // never shortened to "localhost"
      {L"localhost", std::wstring(L"443\0", 4)},
      {L"127.0.0.1", L"no-such-service-name"},
      {L"::1", L"443"},  // not IPv4
  };
  for (const Case& c : cases) {
    std::wstring text = L"unchanged";
    EXPECT_FALSE(LookUpFirstIPv4Address(c.host, c.service, text));
    EXPECT_EQ(text, L"unchanged");
  }
}

}  // namespace
}  // namespace platform::hostdb
