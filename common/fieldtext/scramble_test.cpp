#include "common/fieldtext/scramble.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/codec.h"

namespace common::fieldtext {
namespace {

TEST(ScrambleTest, UnitsMapTo255MinusModulo65536) {
  const struct {
    char16_t plain, stored;
  } cases[] = {{10, 245}, {13, 242}, {0, 255}, {255, 0}, {L'A', 0xBE}, {0x100, 0xFFFF}, {0xFFFF, 0x100}, {0x20AC, 0xE053}};
  for (const auto& c : cases) {
    EXPECT_EQ(ScrambleUnit(c.plain), c.stored) << int(c.plain);
    EXPECT_EQ(ScrambleUnit(c.stored), c.plain) << int(c.plain);
  }
  std::wstring out;
  ScrambleText(out, L"A\n\u20AC");
  EXPECT_EQ(out, std::wstring({wchar_t(0xBE), wchar_t(245), wchar_t(0xE053)}));
}

TEST(ScrambleTest, ScramblingTwiceGivesEveryUnitBack) {
  // Every 16-bit unit, NUL and surrogates included, as text.
  std::u16string units;
  for (char32_t u = 0; u <= 0xFFFF; ++u) units.push_back(static_cast<char16_t>(u));
  const std::wstring all = platform::text::Utf16ToWide(units);
  for (const std::wstring& text : {all, std::wstring(L"plain ASCII\r\n"), std::wstring(L"\u00E9\u20AC\U0001F600\u0100")}) {
    std::wstring once, twice;
    ScrambleText(once, text);
    UnscrambleText(once, twice);
    EXPECT_EQ(platform::text::WideToUtf16(twice), platform::text::WideToUtf16(text));
    EXPECT_NE(once, text);
  }
}

TEST(ScrambleTest, EveryCharacterOfTheSourceIsMappedNulsIncluded) {
  // U+00FF is stored as a NUL; the text after it must come back too.
  std::wstring once, twice;
  ScrambleText(once, L"a\u00FFb");
  EXPECT_EQ(once, std::wstring({wchar_t(0x9E), wchar_t(0), wchar_t(0x9D)}));
  UnscrambleText(once, twice);
  EXPECT_EQ(twice, L"a\u00FFb");

  std::wstring wide = L"old";
  ScrambleNarrowText(wide, std::string_view("A\xFF\x01\0", 4));
  EXPECT_EQ(wide, std::wstring({wchar_t(0xBE), wchar_t(0), wchar_t(0xFE), wchar_t(0xFF)}));
  ScrambleNarrowText(wide, "A\0ignored");  // a C string ends at its terminator
  EXPECT_EQ(wide, std::wstring(1, wchar_t(0xBE)));

  std::string bytes = "old";
  ScrambleBytes(std::string_view("A\xFF\x01", 3), bytes);
  EXPECT_EQ(bytes, std::string("\xBE\x00\xFE", 3));
  std::string back;
  ScrambleBytes(bytes, back);
  EXPECT_EQ(back, "A\xFF\x01");
}

}  // namespace
}  // namespace common::fieldtext
