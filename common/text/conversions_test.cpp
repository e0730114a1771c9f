#include "common/text/conversions.h"

#include <gtest/gtest.h>

#include <string>

namespace common::text {
namespace {

TEST(TextConversions, Utf8IsCompleteForLongerEncodings) {
  // Every character here takes more UTF-8 bytes than UTF-16 units.
  const std::wstring text = L"caf\xE9 \x4E2D\x6587 \xFC" L"ber";
  EXPECT_EQ(WideToUtf8(text), "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xC3\xBC" "ber");
  EXPECT_EQ(WideToUtf8(text.c_str()), WideToUtf8(text));
  // Terminated input: the text ends at its first NUL.
  EXPECT_EQ(WideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(TextConversions, AnsiFormsDifferOnlyInWhereTheyStop) {
  const std::wstring withNul(L"a\0\x20AC", 3);
  EXPECT_EQ(WideToNarrowString(withNul), std::string("a\0\x80", 3));  // every unit, no terminator added
  EXPECT_EQ(WideToNarrowString(L"abc").size(), 3u);
  EXPECT_EQ(WideToAnsi(withNul), "a");
  EXPECT_EQ(WideToAnsi(L"\x4E2D\xE9"), "?\xE9");  // unmappable becomes the default character
  EXPECT_EQ(WideToAnsi(static_cast<const wchar_t*>(nullptr)), "");

  EXPECT_EQ(AnsiToWide(std::string()), L"");
  EXPECT_EQ(AnsiToWide(std::string("x\0y", 3)), L"x");
  EXPECT_EQ(AnsiToWide("\x93q\x94"), L"\x201Cq\x201D");
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), L"");

  EXPECT_EQ(NarrowBytesToWide("x\0y", 3), std::wstring(L"x\0y", 3));
  EXPECT_EQ(NarrowBytesToWide(nullptr, 4), L"");
}

}  // namespace
}  // namespace common::text
