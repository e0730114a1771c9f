#include "common/inet/response_headers.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace common::inet {
namespace {

TEST(ResponseHeaders, SplitsLinesIntoNamesAndTrimmedValues) {
  std::array<std::wstring, 8> names;
  std::array<std::wstring, 8> values;
  const std::wstring raw =
      L"HTTP/1.1 200 OK\r\n"
      L"Content-Type:  text/html; charset=x \r\n"
      L"X-Empty:\r\n"
      L"Location: http://h:81/a\r\n"
      L" Odd Name : v\r\n"
      L"\r\n"
      L"Last: no line end";
  ASSERT_EQ(SplitResponseHeaders(raw, names, values), 5);
  const std::pair<const wchar_t*, const wchar_t*> expected[] = {
      {L"Content-Type", L"text/html; charset=x"},
      {L"X-Empty", L""},
      {L"Location", L"http://h:81/a"},  // split at the first ":" only
      {L" Odd Name ", L"v"},            // the name is kept as it is
      {L"Last", L"no line end"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(names[i], expected[i].first) << i;
    EXPECT_EQ(values[i], expected[i].second) << i;
  }
}

TEST(ResponseHeaders, StopsAtTheSmallerTable) {
  std::wstring raw = L"HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 120; ++i) raw += L"X-" + std::to_wstring(i) + L": " + std::to_wstring(i) + L"\r\n";
  std::array<std::wstring, 100> names;
  std::array<std::wstring, 100> values;
  EXPECT_EQ(SplitResponseHeaders(raw, names, values), 100);
  EXPECT_EQ(names[99], L"X-99");
  EXPECT_EQ(values[99], L"99");

  std::array<std::wstring, 3> fewValues;
  EXPECT_EQ(SplitResponseHeaders(raw, names, fewValues), 3);
  EXPECT_EQ(SplitResponseHeaders(raw, std::span<std::wstring>(), values), 0);
}

}  // namespace
}  // namespace common::inet
