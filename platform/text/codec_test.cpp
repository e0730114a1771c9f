#include "platform/text/codec.h"
#include "platform/text/utf16le_append.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::text {
namespace {

TEST(CodecUtf16, SurrogatePairsAndLoneSurrogatesRoundTrip) {
  const std::wstring text = {L'A', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0xD800), L'z',
                             static_cast<wchar_t>(0xDC01)};
  const std::string bytes = WideToUtf16Le(text);
  const std::string expected("A\0\x3D\xD8\x00\xDE\x00\xD8z\0\x01\xDC", 12);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(Utf16LeToWide(bytes), text);
  EXPECT_EQ(Utf16ToWide(WideToUtf16(text)), text);
  EXPECT_EQ(Utf16Length(text), 6u);
}

// Appending takes a quick road while every character is one unit of its own
// value and the slow one otherwise: each case puts one other character (or
// none) at every position of texts of the lengths vector code steps by,
// behind bytes the message already holds, and must give what the
// unit-by-unit conversion gives.
TEST(CodecUtf16, AppendedTextMatchesTheUnitByUnitConversionWhereverTheOddCharacterStands) {
  const auto unitsLe = [](std::u16string_view units) {
    std::string bytes;
    for (char16_t u : units) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
  };
  const std::string head = "\x01\x02\x03";
  const std::vector<wchar_t> oddWide = {static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0x110000),
                                        static_cast<wchar_t>(-1), static_cast<wchar_t>(0x10000),
                                        static_cast<wchar_t>(0xDC00), L'\xE9', static_cast<wchar_t>(0xFFFF)};
  for (std::size_t length = 0; length <= 35; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (wchar_t odd : oddWide) {
        std::wstring text(length, L'a');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<wchar_t>(L'!' + i);
        if (at < length) text[at] = odd;
        std::string out = head;
        AppendWideToUtf16Le(out, text);
        EXPECT_EQ(out, head + unitsLe(WideToUtf16(text))) << length << " " << at << " " << int(odd);
      }
    }
  }
}

TEST(CodecUtf16, OddByteIgnoredAndOutOfRangeReplaced) {
  EXPECT_EQ(Utf16LeToWide(std::string("a\0b", 3)), L"a");
  EXPECT_EQ(Utf16LeToWide(""), L"");
  const std::wstring bad = {static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  EXPECT_EQ(Utf16ToWide(WideToUtf16(bad)), L"\xFFFD\xFFFD");
  // A high surrogate at the very end stays a lone unit.
  EXPECT_EQ(Utf16LeToWide(std::string("\x00\xD8", 2)), std::wstring(1, static_cast<wchar_t>(0xD800)));
}

TEST(CodecUtf8, EncodesEveryLengthAndReplacesWhatUtf8CannotHold) {
  struct Case {
    std::wstring in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {L"abc", "abc"},
      {L"\x00E9", "\xC3\xA9"},
      {L"\x20AC", "\xE2\x82\xAC"},
      {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xF0\x9F\x98\x80"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"},
      {std::wstring(1, L'\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(c.in), c.out);
    if (c.out != "\xEF\xBF\xBD") {
      EXPECT_EQ(Utf8ToWide(c.out), c.in);
    }
  }
}

TEST(CodecUtf8, EachBrokenSequenceBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  const std::vector<Case> cases = {
      {"\x80", L"\xFFFD"},                        // stray continuation
      {"\xC0\xAF", L"\xFFFD\xFFFD"},              // overlong lead is never valid
      {"\xE0\x80\x80", L"\xFFFD\xFFFD\xFFFD"},    // overlong three-byte
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},    // encoded surrogate
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {"\xE2\x82", L"\xFFFD"},                    // truncated at the end
      {"\xE2\x82x", L"\xFFFDx"},                  // truncated before ASCII
      {"\xF0\x9F\x98", L"\xFFFD"},
      {"a\xFF" "b", L"a\xFFFD" L"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(CodecCp1252, MapsTheWindowsTableNotTheLocale) {
  struct Case {
    unsigned char byte;
    wchar_t ch;
  };
  const std::vector<Case> cases = {
      {0x41, L'A'},      {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
      {0x8F, 0x008F},    {0x90, 0x0090}, {0x92, 0x2019}, {0x9D, 0x009D}, {0x9F, 0x0178},
      {0xA0, 0x00A0},    {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x00, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ByteToWide(c.byte), c.ch) << int(c.byte);
    EXPECT_EQ(WideToCp1252Byte(c.ch), int(c.byte)) << int(c.byte);
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(WideToCp1252Byte(Cp1252ByteToWide(static_cast<unsigned char>(b))), b);
  }
  EXPECT_EQ(WideToCp1252Byte(0x0100), -1);
  EXPECT_EQ(WideToCp1252Byte(0x0080), -1);  // the C1 control that 0x80 does not hold
  EXPECT_EQ(WideToCp1252Byte(static_cast<wchar_t>(-5)), -1);
}

TEST(CodecCp1252, StringsUseTheFallbackForUnmappableCharacters) {
  EXPECT_EQ(WideToCp1252(L"a\x20AC\x4E2D" L"b"), "a\x80?b");
  EXPECT_EQ(WideToCp1252(L"\x4E2D", '_'), "_");
  EXPECT_EQ(Cp1252ToWide("\x93hi\x94"), L"\x201Chi\x201D");
}

}  // namespace
}  // namespace platform::text
