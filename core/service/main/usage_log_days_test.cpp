#include "core/service/main/usage_log_days.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/log_folder.h"

namespace core::service {
namespace {

namespace fs = std::filesystem;

// Sets the time zone for one test and restores the one before.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) m_before = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (m_before) {
      ::setenv("TZ", m_before->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> m_before;
};

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Midnight by the local clock, on days of 23 and 25 hours too.
TEST(UsageLogDays, TheNextDayBeginsAtLocalMidnight) {
  const TimeZone berlin("Europe/Berlin");
  const struct {
    const char* what;
    std::int64_t now;
    std::int64_t seconds;
  } cases[] = {
      {"noon", LocalTime(2026, 12, 13, 12, 0, 0), 12 * 3600},
      {"a second before midnight", LocalTime(2026, 12, 13, 23, 59, 59), 1},
      {"midnight itself", LocalTime(2026, 12, 13, 0, 0, 0), 24 * 3600},
      {"the day summer time starts", LocalTime(2026, 3, 29, 0, 0, 0), 23 * 3600},
      {"the day summer time ends", LocalTime(2026, 10, 25, 0, 0, 0), 25 * 3600},
      {"the last day of the year", LocalTime(2026, 12, 31, 18, 0, 0), 6 * 3600},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsToNextLocalDay(c.now), c.seconds) << c.what;
}

// The core's start makes today's log before any client could, and its stop
// ends the round at once.
TEST(UsageLogDays, TheStartMakesTodaysLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path shared = platform::folders::SharedLogFolder();
  fs::create_directories(shared.parent_path());
  CUsageLogDays days;
  days.Start();
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ASSERT_NE(::localtime_r(&now, &today), nullptr);
  days.Stop();
  // Made at the start; a start just before midnight made the day before's.
  const fs::path file = shared / platform::folders::UsageLogFileName(today.tm_mday, today.tm_mon, today.tm_year);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const std::time_t before = now - 2;
    ASSERT_NE(::localtime_r(&before, &today), nullptr);
    const fs::path earlier = shared / platform::folders::UsageLogFileName(today.tm_mday, today.tm_mon, today.tm_year);
    ASSERT_EQ(::lstat(earlier.c_str(), &st), 0) << file;
  }
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

}  // namespace
}  // namespace core::service
