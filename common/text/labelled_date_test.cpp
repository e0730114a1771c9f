#include "common/text/labelled_date.h"

#include <gtest/gtest.h>

#include <vector>

namespace common::text {
namespace {

constexpr double k17h = 17.0 / 24.0;

TEST(LabelledDate, ReadsTheCommonForms) {
  struct Case {
    const wchar_t* text;
    double date;
  };
  const std::vector<Case> cases = {
      {L"5/14/2024 5:00:00 PM", 45426 + k17h},
      {L"Expires: 5/14/2024 5:00:00 PM", 45426 + k17h},
      {L"Valid to:   5/14/2024", 45426},
      {L"2024-05-14 17:00:00", 45426 + k17h},
      {L"2024-05-14T17:00:00Z", 45426 + k17h},
      {L"Tuesday, May 14, 2024 5:00:00 PM", 45426 + k17h},
      {L"tue may 14 2024", 45426},
      {L"May 14 17:00:00 2024 GMT", 45426 + k17h},
      {L"14 May 2024", 45426},
      {L"14-May-2024 17:00", 45426 + k17h},
      {L"14.05.2024", 45426},
      {L"2024/5/14", 45426},
      {L"1/1/00", 36526},
      {L"12/31/29", 47483},
      {L"1/1/30", 10959},
      {L"1/1/2000 12:00 AM", 36526},
      {L"1/1/2000 12:00:00.5 PM", 36526 + (12 * 3600 + 0.5) / 86400},
      {L"12/29/1899 6:00", -1.25},  // before the epoch the fraction counts forward
      {L"  2/29/2024  ", 45351},
      {L"17:00", k17h},             // a time alone is a time on day 0
  };
  for (const auto& c : cases) {
    const LabelledDate d = ParseLabelledDate(c.text);
    EXPECT_TRUE(d.valid) << testing::PrintToString(std::wstring(c.text));
    EXPECT_NEAR(d.date, c.date, 1e-9) << testing::PrintToString(std::wstring(c.text));
  }
}

TEST(LabelledDate, FailuresGiveZeroOrMinusOne) {
  struct Case {
    const wchar_t* text;
    double date;
  };
  const std::vector<Case> cases = {
      {L"", 0},
      {L"Expires:", 0},
      {L"not a date", 0},
      {L"2/30/2024", 0},
      {L"13/1/2024", 0},
      {L"1/1/2024 24:00", 0},
      {L"1/1/2024 13:00 PM", 0},
      {L"1/1/2024 5:00 xyz", 0},
      {L"1/1/2024 5", 0},
      {L"1/1/2024 trailing", 0},
      {L"Smarch 1, 2024", 0},
      {L"1/1/10000", -1},
      {L"0050-01-01", -1},
      {L"1/1/99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    const LabelledDate d = ParseLabelledDate(c.text);
    EXPECT_FALSE(d.valid) << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(d.date, c.date) << testing::PrintToString(std::wstring(c.text));
  }
}

}  // namespace
}  // namespace common::text
