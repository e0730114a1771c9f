#include "common/text/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::text {
namespace {

using WList = std::vector<std::wstring>;

TEST(TextSplit, SplitByAnyKeepsOnlyNonEmptyRunsAndAppends) {
  WList list;
  EXPECT_TRUE(SplitByAny(L",a,,b,", list, L","));
  EXPECT_EQ(list, (WList{L"a", L"b"}));
  EXPECT_TRUE(SplitByAny(L"c; d", list, L"; "));
  EXPECT_EQ(list, (WList{L"a", L"b", L"c", L"d"}));
  WList self = {L"x y"};  // the text may be one of the list's own strings
  EXPECT_TRUE(SplitByAny(self[0], self, L" "));
  EXPECT_EQ(self, (WList{L"x y", L"x", L"y"}));
  EXPECT_TRUE(SplitCommandLine(self[0], self));
  EXPECT_EQ(self, (WList{L"x", L"y"}));
  std::vector<std::string> narrow;
  EXPECT_FALSE(SplitByAny(",,,", narrow, ","));
  EXPECT_TRUE(SplitByAny("abc", narrow, ""));
  EXPECT_EQ(narrow, (std::vector<std::string>{"abc"}));
}

TEST(TextSplit, SplitAtFirstKeepsSeparatorsFirstCharacterInHead) {
  std::wstring head = L"h", tail = L"t";
  EXPECT_FALSE(SplitAtFirst(L"abc", L"::", head, tail));
  EXPECT_FALSE(SplitAtFirst(L"abc", L"", head, tail));
  EXPECT_EQ(head, L"h");
  EXPECT_TRUE(SplitAtFirst(L"key::value::x", L"::", head, tail));
  EXPECT_EQ(head, L"key:");
  EXPECT_EQ(tail, L"value::x");
  std::wstring same = L"a=b";  // an output may be the text itself
  EXPECT_TRUE(SplitAtFirst(same, L"=", same, tail));
  EXPECT_EQ(same, L"a=");
  EXPECT_EQ(tail, L"b");
}

TEST(TextSplit, PathsAndHostPorts) {
  std::wstring folder = L"f", file = L"n";
  EXPECT_FALSE(SplitPath(L"name.txt", folder, file));
  EXPECT_EQ(folder, L"f");
  EXPECT_TRUE(SplitPath(L"C:\\a\\b.txt", folder, file));
  EXPECT_EQ(folder, L"C:\\a\\");
  EXPECT_EQ(file, L"b.txt");

  std::wstring host = L"h";
  std::int32_t port = 9;
  EXPECT_FALSE(SplitHostPort(L"example.com", host, port));
  EXPECT_EQ(port, 9);
  EXPECT_TRUE(SplitHostPort(L"::1:8080", host, port));  // at the last colon
  EXPECT_EQ(host, L"::1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(SplitHostPort(L"h: -5", host, port));
  EXPECT_EQ(port, -5);
  EXPECT_TRUE(SplitHostPort(L"h:x", host, port));
  EXPECT_EQ(port, 0);
  std::uint16_t port16 = 0;
  EXPECT_TRUE(SplitHostPort(L"1.2.3.4:65537", host, port16));
  EXPECT_EQ(port16, 1);
}

TEST(TextSplit, CommandLineKeepsQuotesAndEmptyTokens) {
  struct Case {
    const wchar_t* text;
    WList tokens;
  };
  const std::vector<Case> cases = {
      {L"app.exe -x \"C:\\Program Files\\a.txt\"", {L"app.exe", L"-x", L"\"C:\\Program Files\\a.txt\""}},
      {L"a  b", {L"a", L"", L"b"}},
      {L"a ", {L"a"}},
      {L" a", {L"", L"a"}},
      {L"\"unclosed a b", {L"\"unclosed a b"}},
      {L"", {}},
  };
  for (const auto& c : cases) {
    WList list = {L"old"};
    EXPECT_EQ(SplitCommandLine(c.text, list), !c.tokens.empty());
    EXPECT_EQ(list, c.tokens) << testing::PrintToString(std::wstring(c.text));
  }
}

TEST(TextSplit, ReplaceAllDoesNotRescanReplacements) {
  struct Case {
    std::wstring text, what, with, expected;
  };
  const std::vector<Case> cases = {
      {L"a.b.c", L".", L"..", L"a..b..c"},
      {L"aaa", L"a", L"aa", L"aaaaaa"},
      {L"abab", L"ab", L"x", L"xx"},
      {L"abc", L"", L"x", L"abc"},
      {L"abc", L"b", L"", L"abc"},  // an empty replacement does nothing
      {L"", L"a", L"b", L""},
  };
  for (auto c : cases) {
    ReplaceAll(c.text, c.what, c.with);
    EXPECT_EQ(c.text, c.expected);
  }
  std::string narrow = "x=1&y=1";
  ReplaceAll(narrow, "=1", "=2");
  EXPECT_EQ(narrow, "x=2&y=2");
}

}  // namespace
}  // namespace common::text
