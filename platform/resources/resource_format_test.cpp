#include "platform/resources/resource_format.h"

#include <gtest/gtest.h>

namespace platform::resources {
namespace {

TEST(ResourceFormatTest, FillsOnlyTheExpectedPlaceholdersWithTheValuesOwnKind) {
  const struct {
    const wchar_t* pattern;
    std::wstring expected;
  } cases[] = {
      {L"%s has %u minutes", L"Kinshield has 5 minutes"},
      {L"%ls and %S", L"Kinshield and 5"},
      {L"100%% sure: %d", L"100% sure: Kinshield"},  // a text for %d stays a text
      // Conversions that read memory in printf are plain text here.
      {L"%n%x%p%08d%.1f %s", L"%n%x%p%08d%.1f Kinshield"},
      {L"%s %s %s", L"Kinshield 5 "},  // one placeholder too many: empty
      {L"no values", L"no values"},
      {L"trailing %", L"trailing %"},
      {L"%l", L"%l"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatResourceString(c.pattern, {L"Kinshield", 5u}), c.expected) << std::wstring(c.pattern);
  }
  EXPECT_EQ(FormatResourceString(L"%d/%u", {-3, 4294967295u}), L"-3/4294967295");
  EXPECT_EQ(FormatResourceString(L"%s", {std::wstring(L"%s%d")}), L"%s%d");  // values are not read again
}

}  // namespace
}  // namespace platform::resources
