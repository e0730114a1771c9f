#include "common/text/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace common::text {
namespace {

TEST(TextNumbers, WritesDecimal) {
  EXPECT_EQ(IntToWString(-42), L"-42");
  EXPECT_EQ(IntToWString(INT_MIN), L"-2147483648");
  EXPECT_EQ(IntToString(7), "7");
  EXPECT_EQ(UInt64ToWString(18446744073709551615ull), L"18446744073709551615");
  EXPECT_EQ(CharToWString(L'\0'), std::wstring(1, L'\0'));
}

TEST(TextNumbers, ReadsLeadingNumberOrZero) {
  struct Case {
    const wchar_t* text;
    int value;
  };
  const std::vector<Case> cases = {
      {L"123", 123},          {L"  \t-45xyz", -45}, {L"+7", 7},   {L"x1", 0},
      {L"", 0},               {L"-", 0},            {L"2147483647", INT_MAX},
      {L"-2147483648", INT_MIN}, {L"2147483648", 0}, {L"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WStringToInt(c.text), c.value) << testing::PrintToString(std::wstring(c.text));
}

}  // namespace
}  // namespace common::text
