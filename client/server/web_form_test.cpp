#include "client/server/web_form.h"

#include <gtest/gtest.h>

namespace client::server {
namespace {

TEST(WebFormTest, EncodesEachUnitByItsRange) {
  const struct {
    std::wstring value;
    std::wstring encoded;
  } cases[] = {
      {L"Ab9", L"Ab9"},
      {L"a.b-c_d~e", L"a%2Eb%2Dc%5Fd%7Ee"},
      {L"a b", L"a%20b"},
      {L"\u00E9", L"%E9"},  // Latin-1 range: its own value, not UTF-8
      {L"\u0100", L"%C4%80"},
      {L"\u4E2D", L"%E4%B8%AD"},
      {L"\U0001F600", L"%F0%9F%98%80"},
      {std::wstring(L"\0x", 2), L"%00x"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncodeValue(c.value), c.encoded) << c.encoded;
}

TEST(WebFormTest, JoinsPairsWithoutLeadingOrTrailingSeparator) {
  std::wstring form;
  AppendFormFieldInt(form, L"sid", 12);
  EXPECT_EQ(form, L"sid=12");
  AppendFormField(form, L"user", L"a b");
  EXPECT_EQ(form, L"sid=12&user=a%20b");
  AppendFormFieldInt(form, L"eol", -1);
  AppendFormFieldInt(form, L"affid", 0);
  AppendFormField(form, L"empty", L"");
  EXPECT_EQ(form, L"sid=12&user=a%20b&eol=%2D1&affid=0&empty=");
}

}  // namespace
}  // namespace client::server
