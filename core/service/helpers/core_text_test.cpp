#include "core/service/helpers/core_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::service {
namespace {

TEST(CoreText, NumbersAsDecimalText) {
  EXPECT_EQ(UShortToWString(65535), L"65535");
  EXPECT_EQ(Int64ToWString(-9223372036854775807LL - 1), L"-9223372036854775808");
  EXPECT_EQ(IntToString(-42), "-42");
  EXPECT_EQ(IntToWString(7), L"7");
}

TEST(CoreText, DumpFields) {
  struct Case {
    std::wstring got;
    const wchar_t* want;
  };
  const std::vector<Case> cases = {
      {FormatDumpField(L"sid", L"S-1-5-18"), L"sid=S-1-5-18,"},
      {FormatDumpField(L"sid", L""), L"sid=unassigned,"},
      {FormatDumpField(L"v", std::wstring(L"ab\0", 3)), L"v=ab,"},          // one final NUL dropped
      {FormatDumpField(L"v", std::wstring(L"\0", 1)), L"v=unassigned,"},   // NUL alone is empty
      {FormatDumpFieldNarrow(L"url", "caf\xE9"), L"url=caf\xE9,"},          // through the ANSI code page
      {FormatDumpFieldNarrow(L"url", ""), L"url=unassigned,"},
      {FormatDumpFieldNumber(L"id", -1), L"id=-1,"},
      {FormatDumpFieldNumber(L"id", 0), L"id=0,"},                          // 0 is a value, not empty
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CoreText, AddressPortKeepsLow16BitsUnsigned) {
  EXPECT_EQ(FormatAddressPort(L"10.0.0.1", 443), L"10.0.0.1:443");
  EXPECT_EQ(FormatAddressPort(L"h", 70000), L"h:4464");
  EXPECT_EQ(FormatAddressPort(L"h", -1), L"h:65535");
}

TEST(CoreText, SplittingRules) {
  std::wstring host = L"keep";
  std::uint16_t port = 9;
  EXPECT_TRUE(SplitHostPort(L"a:b:8080", host, port));  // the last colon
  EXPECT_EQ(host, L"a:b");
  EXPECT_EQ(port, 8080);
  host = L"keep";
  EXPECT_FALSE(SplitHostPort(L"nohost", host, port));
  EXPECT_EQ(host, L"keep");
  EXPECT_EQ(port, 8080);

  std::vector<std::wstring> tokens = {L"stale"};
  EXPECT_TRUE(Tokenize(L",,a,,b;c,", L",;", tokens));
  EXPECT_EQ(tokens, (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_FALSE(Tokenize(L",;,", L",;", tokens));
  EXPECT_TRUE(tokens.empty());

  std::wstring before, after;
  EXPECT_TRUE(SplitAtFirst(L"key::value::x", L"::", before, after));
  EXPECT_EQ(before, L"key:");
  EXPECT_EQ(after, L"value::x");

  std::wstring folder, file;
  EXPECT_TRUE(SplitPath(L"C:\\a\\b.exe", folder, file));
  EXPECT_EQ(folder, L"C:\\a\\");
  EXPECT_EQ(file, L"b.exe");
}

TEST(CoreText, CaseAndSearch) {
  EXPECT_EQ(CountOccurrences(L"aa", L"aaaa"), 2u);  // without overlap
  EXPECT_EQ(FindNoCase(std::string_view("Host: X"), std::string_view("HOST")), 0u);
  EXPECT_EQ(FindNoCase(std::wstring_view(L"abc"), std::wstring_view(L"d")), kNotPosition);
  EXPECT_TRUE(ContainsNoCase(L"Content-Type", L"TYPE"));
  EXPECT_FALSE(StartsWith(std::string_view("GE"), std::string_view("GET")));
  EXPECT_TRUE(IsEqualNoCase("GeT", "gEt"));
  // Only ASCII letters fold.
  EXPECT_EQ(ToUpperNarrow("a\xE9z"), "A\xE9Z");
  EXPECT_EQ(ToLowerNarrow("A\xC9Z"), "a\xC9z");
  EXPECT_EQ(ToUpperWide(L"\x00E9x"), L"\x00E9X");
  EXPECT_EQ(MakePrintable(std::string("a\0\x7F\x80\x1F~", 6)), "a0\x7F" "00~");
}

}  // namespace
}  // namespace core::service
