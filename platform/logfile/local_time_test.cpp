#include "platform/logfile/local_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace platform {
namespace {

TEST(LocalTimeTest, MatchesTheCalendarOfTheCurrentMoment) {
  std::time_t before = std::time(nullptr);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::time_t after = std::time(nullptr);
  std::tm tm{};
  tm.tm_year = now.wYear - 1900;
  tm.tm_mon = now.wMonth - 1;
  tm.tm_mday = now.wDay;
  tm.tm_hour = now.wHour;
  tm.tm_min = now.wMinute;
  tm.tm_sec = now.wSecond;
  tm.tm_isdst = -1;
  std::time_t shown = std::mktime(&tm);
  EXPECT_GE(shown, before - 1);
  EXPECT_LE(shown, after + 1);
  EXPECT_EQ(now.wDayOfWeek, tm.tm_wday);
  EXPECT_LT(now.wMilliseconds, 1000);
}

}  // namespace
}  // namespace platform
