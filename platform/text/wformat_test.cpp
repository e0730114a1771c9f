#include "platform/text/wformat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::text {
namespace {

struct WideCase {
  const wchar_t* fmt;
  std::vector<FormatArg> args;
  const wchar_t* expected;
};

struct NarrowCase {
  const char* fmt;
  std::vector<FormatArg> args;
  const char* expected;
};

TEST(WFormat, WideFormatsUseWindowsMeanings) {
  const std::vector<WideCase> cases = {
      // Strings: either kind for either conversion, narrow read as Windows-1252.
      {L"%s|%ls|%ws", {L"a", L"b", L"c"}, L"a|b|c"},
      {L"%S|%hs", {"n\x80", "m"}, L"n\x20AC|m"},
      {L"%s|%S", {"narrow", L"wide"}, L"narrow|wide"},
      {L"[%5s][%-5s][%.2s]", {L"ab", L"ab", L"abcdef"}, L"[   ab][ab   ][ab]"},
      {L"%s %S", {static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)}, L"(null) (null)"},
      {L"%s", {nullptr}, L"(null)"},
      // Characters: %c wide, %C narrow; integers cut to the conversion's width.
      {L"%c%lc%wc", {L'x', L'\x4E2D', 0x1F600}, L"x\x4E2D\xF600"},
      {L"%C%hc", {'\x80', 0x141}, L"\x20AC" L"A"},
      {L"%c|%C", {'\xE9', L'\xE9'}, L"\xE9|\xE9"},
      {L"[%3c][%-3c]", {L'a', L'b'}, L"[  a][b  ]"},
      // Integer widths of Windows x64.
      {L"%d %i", {0xFFFFFFFFu, -5}, L"-1 -5"},
      {L"%x %X %o", {-1, 255, 8}, L"ffffffff FF 10"},
      {L"%u", {-1}, L"4294967295"},
      {L"%ld %lu", {0x100000001LL, -1L}, L"1 4294967295"},
      {L"%lld %I64d %I64u", {-1, 0x123456789LL, -1}, L"-1 4886718345 18446744073709551615"},
      {L"%I32d %Id %zu %jx %tx", {0x100000002LL, 0x100000002LL, 7, -1, 16}, L"2 4294967298 7 ffffffffffffffff 10"},
      {L"%hd %hu %hhd %hhx", {65535, -1, 0x1FF, 0x1FF}, L"-1 65535 -1 ff"},
      {L"%d %d %d", {true, 'A', L'\x4E2D'}, L"1 65 20013"},
      {L"%d", {INT_MIN}, L"-2147483648"},
      {L"%lld", {LLONG_MIN}, L"-9223372036854775808"},
      // Flags, width, precision.
      {L"[%5d][%-5d][%05d][%+d][% d]", {42, 42, -42, 42, 42}, L"[   42][42   ][-0042][+42][ 42]"},
      {L"[%.3d][%8.3d][%08.3d][%.0d]", {7, -7, 7, 0}, L"[007][    -007][     007][]"},
      {L"%#x %#X %#o %#x %#o", {255, 255, 8, 0, 0}, L"0xff 0XFF 010 0 0"},
      {L"[%#08x]", {255}, L"[0x0000ff]"},
      {L"[%*d][%-*d][%*d][%.*d]", {4, 1, 4, 2, -4, 3, 3, 4}, L"[   1][2   ][3   ][004]"},
      {L"[%.*s]", {-1, L"abc"}, L"[abc]"},
      // Pointers and %n.
      {L"%p", {reinterpret_cast<void*>(std::uintptr_t{0xABCDEF})}, L"0000000000ABCDEF"},
      {L"[%18p]", {nullptr}, L"[  0000000000000000]"},
      {L"a%nb", {0}, L"ab"},
      {L"100%%", {}, L"100%"},
      // Floats.
      {L"%f %.2f %e %g %G", {1.5, 2.345, 12345.678, 0.0001, 1e20}, L"1.500000 2.35 1.234568e+04 0.0001 1E+20"},
      {L"[%08.2f][%-8.1f][%+.1f]", {-3.14159, 2.0, 1.0}, L"[-0003.14][2.0     ][+1.0]"},
      {L"%a %.1A", {1.0, 1.0}, L"0x1.0000000000000p+0 0X1.0P+0"},
      {L"%f %.1f", {3, -2}, L"3.000000 -2.0"},
      {L"[%08f]", {1.0 / 0.0}, L"[     inf]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatWv(c.fmt, c.args, kDefaultMaxChars), c.expected) << testing::PrintToString(std::wstring(c.fmt));
  }
}

TEST(WFormat, NarrowFormatsUseWindowsMeanings) {
  const std::string owned = "abcdef";
  const std::vector<NarrowCase> cases = {
      {"%s|%hs|%S|%ls|%ws", {"a", "b", L"c", L"d\x20AC", L"\x4E2D"}, "a|b|c|d\x80|?"},
      {"%s|%S", {L"wide", "narrow"}, "wide|narrow"},
      {"%c%hc%C%lc", {'a', 0x162, 0x20AC, L'\x4E2D'}, "ab\x80?"},
      {"%d %x %lu %llx", {0xFFFFFFFFu, -1, -1L, -1}, "-1 ffffffff 4294967295 ffffffffffffffff"},
      {"%p", {nullptr}, "0000000000000000"},
      {"%.3s|%-4s|", {owned, std::string_view("xy")}, "abc|xy  |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAv(c.fmt, c.args, kDefaultMaxChars), c.expected) << c.fmt;
  }
}

TEST(WFormat, MistakesAreCopiedAndNeverRead) {
  const std::vector<NarrowCase> cases = {
      {"a%db", {}, "a%db"},                    // missing argument
      {"%d|%s", {"text", 5}, "%d|%s"},         // both of the wrong kind, both used up
      {"%s %d", {"x"}, "x %d"},
      {"%5.2ld", {}, "%5.2ld"},
      {"%k%d", {3}, "%k3"},                    // unknown conversion uses nothing
      {"%", {}, "%"},
      {"%-", {}, "%-"},
      {"%*d", {"w", 5}, "5"},                  // '*' without an integer counts as not given
      {"%n%d", {}, "%d"},                     // %n prints nothing even without an argument
      {"%d", {1, 2, 3}, "1"},                  // extra arguments ignored
      {"%c", {1.5}, "%c"},
      {"%s", {reinterpret_cast<void*>(std::uintptr_t{8})}, "%s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAv(c.fmt, c.args, kDefaultMaxChars), c.expected) << c.fmt;
  }
  // Non-ASCII format characters that narrow to a conversion letter stay text.
  const std::wstring fmt = {L'%', static_cast<wchar_t>(0xFFFFFF64), L'%', static_cast<wchar_t>(0x164)};
  EXPECT_EQ(FormatW(fmt, 1, 2), fmt);
}

TEST(WFormat, TypedCallsAndTemporaryStrings) {
  EXPECT_EQ(FormatW(L"%s=%d", std::wstring(L"k"), 3), L"k=3");
  EXPECT_EQ(FormatA("%s/%S/%u", std::string("n"), std::wstring(L"w"), 4000000000u), "n/w/4000000000");
  enum class Color { Red = 2 };
  EXPECT_EQ(FormatA("%d", Color::Red), "2");
  char buffer[] = "abc";  // not const
  EXPECT_EQ(FormatA("%s", buffer), "abc");
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(FormatA("%.2s", static_cast<const char*>(unterminated)), "xy");  // precision bounds the read
}

TEST(WFormat, OutputIsCutAtMaxChars) {
  EXPECT_EQ(FormatWN(5, L"%s", L"abcdefgh"), L"abcde");
  EXPECT_EQ(FormatAN(3, "%10d", 1), "   ");
  EXPECT_EQ(FormatAN(0, "abc"), "");
  // Huge widths and precisions cost only what is kept.
  EXPECT_EQ(FormatAN(4, "%2147483647d", 1).size(), 4u);
  EXPECT_EQ(FormatAN(4, "%99999999999999999999d", 1).size(), 4u);
  EXPECT_EQ(FormatAN(6, "%.2000000000f", 1.0), "1.0000");
  EXPECT_EQ(FormatAN(8, "%.*e", 100000000, 2.5), "2.500000");
  const std::string longE = FormatA("%.1200e", 1.0);
  EXPECT_EQ(longE.size(), 1206u);
  EXPECT_EQ(longE.substr(longE.size() - 6), "00e+00");
  EXPECT_EQ(FormatA("%#.1200g", 1.0).size(), 1201u);
  EXPECT_EQ(FormatA("%.1200g", 1.0), "1");
}

TEST(WFormat, BufferFormRespectsCapacity) {
  wchar_t buf[6];
  EXPECT_EQ(FormatWTo(buf, 6, L"%d-%s", 12, L"ab"), 5);
  EXPECT_EQ(std::wstring(buf), L"12-ab");
  EXPECT_EQ(FormatWTo(buf, 6, L"%d-%s", 12, L"abc"), -1);
  EXPECT_EQ(std::wstring(buf), L"12-ab");
  EXPECT_EQ(FormatWTo(buf, 1, L"x"), -1);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(FormatWTo(buf, 1, L""), 0);
  EXPECT_EQ(FormatWTo(nullptr, 10, L"x"), -1);
  EXPECT_EQ(FormatWTo(buf, 0, L""), 0);
  char nbuf[4];
  EXPECT_EQ(FormatATo(nbuf, sizeof nbuf, "%s", "abc"), 3);
  EXPECT_EQ(FormatATo(nbuf, sizeof nbuf, "%5s", "a"), -1);
  EXPECT_EQ(std::string(nbuf), "   ");
}

}  // namespace
}  // namespace platform::text
