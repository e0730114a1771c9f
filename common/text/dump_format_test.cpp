#include "common/text/dump_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "common/text/debug_print.h"
#include "common/text/guid.h"

namespace common::text {
namespace {

TEST(DumpFormat, NameValuePieces) {
  EXPECT_EQ(FormatNameValue(L"user", std::wstring_view(L"ann")), L"user=ann,");
  EXPECT_EQ(FormatNameValue(L"user", std::wstring_view(L"")), L"user=unassigned,");
  EXPECT_EQ(FormatNameValue(L"user", std::wstring_view(L"ann\0", 4)), L"user=ann,");
  EXPECT_EQ(FormatNameValue(L"user", std::wstring_view(L"\0", 1)), L"user=unassigned,");
  EXPECT_EQ(FormatNameValue(L"site", std::string_view("caf\xE9")), L"site=caf\xE9,");
  EXPECT_EQ(FormatNameValue(L"n", std::uint64_t{18446744073709551615ull}), L"n=18446744073709551615,");
  EXPECT_EQ(FormatNameValue(L"n", std::optional<std::uint64_t>()), L"n=unassigned,");
  EXPECT_EQ(FormatNameChar(L"flag", L'Y'), L"flag:Y");
  EXPECT_EQ(FormatNameChar(std::string_view("\xE9"), L'n'), L"\xE9:n");
}

TEST(DumpFormat, PrintableCopyKeepsLength) {
  EXPECT_EQ(PrintableCopy(std::string("a\0\x1F \x7F\x80\xFFz", 8)), std::string("a00 \x7F" "00z"));
}

TEST(DebugPrint, WritesOneBoundedLine) {
  testing::internal::CaptureStdout();
  DebugPrintW(L"w %s %d", L"caf\xE9", 5);
  DebugPrintA("a %S", L"x");
  DebugPrintW(static_cast<const wchar_t*>(nullptr));
  DebugPrintA("%s", std::string(5000, 'x'));
  DebugPrintW(std::wstring(L"%s"), std::wstring(3000, L'y'));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string expected = "w caf\xC3\xA9 5\na x\n\n" + std::string(4095, 'x') + "\n" + std::string(2047, 'y') + "\n";
  EXPECT_EQ(out, expected);
}

bool IsGuidV4Text(const std::wstring& g) {
  if (g.size() != 36 || g[14] != L'4' || std::wstring_view(L"89ab").find(g[19]) == std::wstring_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < g.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (g[i] >= L'0' && g[i] <= L'9') || (g[i] >= L'a' && g[i] <= L'f');
    if (hyphen ? g[i] != L'-' : !hex) return false;
  }
  return true;
}

TEST(Guid, RandomVersion4Text) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 50; ++i) {
    const std::wstring g = NewGuidString();
    EXPECT_TRUE(IsGuidV4Text(g)) << testing::PrintToString(g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace common::text
