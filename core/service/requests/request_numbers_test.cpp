#include "core/service/requests/request_numbers.h"

#include <gtest/gtest.h>

#include "platform/text/codec.h"

namespace core::service {
namespace {

TEST(RequestNumbers, ReadAsEachFieldNeeds) {
  struct Case {
    const wchar_t* text;
    std::int32_t signed32;
    std::uint64_t unsigned64;
    std::uint32_t dword;
  } const cases[] = {
      {L"1040", 1040, 1040, 1040},
      {L"  \t+32", 32, 32, 32},
      {L"64abc", 64, 64, 64},
      {L"abc", 0, 0, 0},
      {L"", 0, 0, 0},
      {L"-1", -1, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {L"2147483648", 2147483647, 2147483648ull, 0x80000000u},
      {L"4294967295", 2147483647, 4294967295ull, 0xFFFFFFFFu},
      {L"4294967296", 2147483647, 4294967296ull, 0xFFFFFFFFu},
      {L"-2147483648", -2147483647 - 1, 0xFFFFFFFF80000000ull, 0x80000000u},
      {L"-99999999999", -2147483647 - 1, 0xFFFFFFE8B7891801ull, 0x80000000u},
      {L"9223372036854775808", 2147483647, 0x8000000000000000ull, 0xFFFFFFFFu},
      {L"18446744073709551615", 2147483647, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {L"99999999999999999999999", 2147483647, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {L"- 5", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    EXPECT_EQ(ReadSigned32(c.text), c.signed32);
    EXPECT_EQ(ReadUnsigned64(c.text), c.unsigned64);
    EXPECT_EQ(ReadDword(c.text), c.dword);
  }
}

}  // namespace
}  // namespace core::service
