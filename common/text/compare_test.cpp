#include "common/text/compare.h"

#include <gtest/gtest.h>

namespace common::text {
namespace {

TEST(TextCompare, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerCopy("AbC-\xC9"), "abc-\xC9");
  EXPECT_EQ(ToUpperCopy(L"abc\xE9"), L"ABC\xE9");
  EXPECT_TRUE(EqualsNoCase("HeLLo", "hello"));
  EXPECT_FALSE(EqualsNoCase(L"\xC9", L"\xE9"));
  EXPECT_FALSE(EqualsNoCase(L"abc", L"abcd"));
}

TEST(TextCompare, SearchesIgnoringCase) {
  EXPECT_EQ(FindNoCase("www.Example.COM", "example"), 4u);
  EXPECT_EQ(FindNoCase(L"abc", L"x"), kNotFound);
  EXPECT_EQ(FindNoCase(L"abc", L""), 0u);
  EXPECT_EQ(FindNoCase(L"", L"a"), kNotFound);
  EXPECT_TRUE(ContainsNoCase(L"SafeSearch", L"SEARCH"));
  EXPECT_FALSE(ContainsNoCase(L"Safe", L"safer"));
}

TEST(TextCompare, ExactSearchesAndPrefixes) {
  EXPECT_TRUE(Contains(L"abcdef", L"cd"));
  EXPECT_FALSE(Contains(L"abcdef", L"CD"));
  EXPECT_FALSE(Contains(L"abc", static_cast<const wchar_t*>(nullptr)));
  EXPECT_TRUE(Contains(L"abc", std::wstring(L"b\0zz", 4)));  // the needle ends at its NUL
  EXPECT_TRUE(StartsWith("http://x", "http://"));
  EXPECT_FALSE(StartsWith(L"ht", L"http"));
}

TEST(TextCompare, CountsWithoutOverlap) {
  EXPECT_EQ(CountOccurrences(L"aa", L"aaa"), 1u);
  EXPECT_EQ(CountOccurrences(L"aa", L"aaaa"), 2u);
  EXPECT_EQ(CountOccurrences(L"ab", L"xabyabz"), 2u);
  EXPECT_EQ(CountOccurrences(L"", L"abc"), 0u);
}

}  // namespace
}  // namespace common::text
