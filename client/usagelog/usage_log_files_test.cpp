#include "client/usagelog/usage_log_files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>

#include "client/settings/session_hooks.h"
#include "client/usagelog/usage_log_settings.h"
#include "common/fieldtext/prefs_text.h"
#include "tests/testkit/test_root.h"

namespace client::usagelog {
namespace {

// Local noon of a date; `daysBack` days earlier by the calendar.
std::int64_t LocalNoon(int day, int month, int year, int daysBack = 0) {
  std::tm tm{};
  tm.tm_mday = day - daysBack;
  tm.tm_mon = month;
  tm.tm_year = year;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

void Touch(const std::filesystem::path& file) { std::ofstream(file) << "x"; }

std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(UsageLogFilesTest, NamesCarryMonthFromZeroAndYearsSince1900) {
  EXPECT_EQ(FormatLogFileName({13, 11, 126}), L"bkw-13-11-0126.log");
  EXPECT_EQ(FormatLogFileName({1, 0, 100}), L"bkw-01-00-0100.log");
  const LogFileDate d = ParseLogFileName(L"/var/lib/Brackwater/app-support/bkw-13-11-0126.log");
  EXPECT_EQ(d.day, 13);
  EXPECT_EQ(d.month, 11);
  EXPECT_EQ(d.year, 126);
  const LogFileDate w = ParseLogFileName(L"C:\\data\\bkw-01-00-0100.log");
  EXPECT_EQ(w.day, 1);
  EXPECT_EQ(w.year, 100);
  const LogFileDate today = LocalDateOf(LocalNoon(13, 11, 126));
  EXPECT_EQ(FormatLogFileName(today), L"bkw-13-11-0126.log");
  EXPECT_TRUE(MatchesLogFilePattern(L"bkw-ab-cd-efgh.log"));
  EXPECT_FALSE(MatchesLogFilePattern(L"bkw-13-11-126.log"));
  EXPECT_FALSE(MatchesLogFilePattern(L"bkw-13-11-0126.txt"));
}

// Ages on 14 December 2026 at noon, and what each days-kept setting keeps.
TEST(UsageLogFilesTest, PurgeByAgeOverAFolderOfDatedFiles) {
  const std::int64_t now = LocalNoon(14, 11, 126);
  auto nameDaysBack = [&](int days) {
    const std::wstring n = FormatLogFileName(LocalDateOf(LocalNoon(14, 11, 126, days)));
    return std::string(n.begin(), n.end());
  };
  EXPECT_EQ(LogFileAgeDays(ParseLogFileName(L"bkw-14-11-0126.log"), now), 0u);
  EXPECT_EQ(LogFileAgeDays(ParseLogFileName(L"bkw-13-11-0126.log"), now), 1u);
  EXPECT_EQ(LogFileAgeDays(ParseLogFileName(L"bkw-15-11-0126.log"), now), 0u) << "a later date is no age";
  EXPECT_GT(LogFileAgeDays(ParseLogFileName(L"bkw-xx-yy-zzzz.log"), now), 1000000u);

  const std::set<std::string> all = {nameDaysBack(0),       nameDaysBack(1),      nameDaysBack(30),
                                     nameDaysBack(31),      "bkw-xx-yy-zzzz.log", "bkw-01-00-0000.log",
                                     "notes.txt",           "bkw-1-1-1.log"};
  struct Case {
    const char* name;
    std::uint32_t daysKept;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"30 days", 30, {nameDaysBack(0), nameDaysBack(1), nameDaysBack(30), "notes.txt", "bkw-1-1-1.log"}},
      {"0 days: all but today", 0, {nameDaysBack(0), "notes.txt", "bkw-1-1-1.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = testkit::MakeTempDir("purge");
    for (const auto& n : all) Touch(folder / n);
    PurgeLogFiles(folder, c.daysKept, now);
    EXPECT_EQ(Names(folder), c.kept);
  }
}

// The settings purge at login: a "|logdays|" that is missing, empty or no
// number keeps 30 days rather than deleting every member's history.
TEST(UsageLogFilesTest, SettingsPurgeKeepsThirtyDaysWithoutAUsableNumber) {
  const std::int64_t now = LocalNoon(14, 11, 126);
  settings::SessionHooks hooks;
  hooks.clientClock = [now] { return static_cast<std::uint32_t>(now); };
  settings::SetSessionHooks(hooks);
  const std::filesystem::path folder = GetLogFolder();
  auto daysBack = [&](int days) { return folder / FormatLogFileName(LocalDateOf(LocalNoon(14, 11, 126, days))); };
  struct Case {
    const char* name;
    std::wstring logdays;  // the whole field, or nothing
    bool keepsTen;
    bool keepsYesterday;
  };
  const Case cases[] = {
      {"missing", L"", true, true},
      {"empty", L"|logdays|<BR>", true, true},
      {"no number", L"|logdays|forever<BR>", true, true},
      {"five", L"|logdays|5<BR>", false, true},
      {"zero", L"|logdays|0<BR>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Touch(daysBack(0));
    Touch(daysBack(1));
    Touch(daysBack(10));
    Touch(daysBack(40));
    common::fieldtext::PrefsText prefs;
    prefs.Assign(L"|logmask|" + std::wstring(64, L'1') + L"<BR>|logging|YYYYN<BR>" + c.logdays);
    UsageLogSettings s;
    s.ParsePrefs(prefs);
    EXPECT_TRUE(std::filesystem::exists(daysBack(0)));
    EXPECT_EQ(std::filesystem::exists(daysBack(1)), c.keepsYesterday);
    EXPECT_EQ(std::filesystem::exists(daysBack(10)), c.keepsTen);
    EXPECT_FALSE(std::filesystem::exists(daysBack(40)));
  }
  settings::SetSessionHooks({});
}

// A line lands in the file of the day it is appended, whatever its record's
// time: a record made before midnight and written after it goes to the new
// day's file.
TEST(UsageLogFilesTest, ALineGoesToTheFileOfTheDayItIsWritten) {
  const std::int64_t beforeMidnight = LocalNoon(31, 0, 126) + 12 * 3600 - 1;
  std::filesystem::remove(GetLogFolder() / "bkw-01-01-0126.log");
  std::int64_t clock = beforeMidnight;
  settings::SessionHooks hooks;
  hooks.clientClock = [&clock] { return static_cast<std::uint32_t>(clock); };
  settings::SetSessionHooks(hooks);
  const CUsageLogRequestProtocol record(L"P2P", true);
  clock = beforeMidnight + 2;
  ASSERT_TRUE(AppendLineToFile(record.FormatLine(), std::chrono::milliseconds(0)));
  settings::SetSessionHooks({});
  const auto read = ReadLogFile(GetLogFolder() / "bkw-01-01-0126.log");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->Time(), beforeMidnight);
  EXPECT_FALSE(std::filesystem::exists(GetLogFolder() / "bkw-31-00-0126.log"));
}

// A log folder removed while the client runs is made again by the next
// append; otherwise every later line of the day would be lost.
TEST(UsageLogFilesTest, ARemovedLogFolderIsMadeAgain) {
  std::filesystem::remove_all(GetLogFolder());
  ASSERT_TRUE(AppendLineToFile(L"+ 1 kid 0 http://a.example/\n", std::chrono::milliseconds(0)));
  EXPECT_EQ(ReadLogFile(DailyLogPath()).size(), 1u);
}

TEST(UsageLogFilesTest, ListNewestFirst) {
  const auto folder = testkit::MakeTempDir("list");
  EXPECT_TRUE(ListLogFiles(folder, true).empty());
  for (const char* n : {"bkw-02-00-0126.log", "bkw-31-11-0125.log", "bkw-14-11-0126.log", "bkw-01-00-0126.log"}) {
    Touch(folder / n);
  }
  Touch(folder / "other.log");
  std::vector<std::string> names;
  for (const auto& p : ListLogFiles(folder, true)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"bkw-14-11-0126.log", "bkw-02-00-0126.log", "bkw-01-00-0126.log",
                                             "bkw-31-11-0125.log"}));
}

TEST(UsageLogFilesTest, ALineStillBeingWrittenIsNotRead) {
  const auto file = testkit::MakeTempDir("partial") / "bkw-14-11-0126.log";
  ASSERT_TRUE(AppendLineToFile(file, L"+ 1 kid 0 http://a.example/\n"));
  ASSERT_TRUE(AppendLineToFile(file, L"+ 2 kid 0 http://b.exa"));
  EXPECT_EQ(ReadLogFileLines(file), std::vector<std::wstring>{L"+ 1 kid 0 http://a.example/"});
  EXPECT_EQ(ReadLogFile(file).size(), 1u);
  EXPECT_TRUE(ReadLogFileLines(file.parent_path() / "missing.log").empty());
}

}  // namespace
}  // namespace client::usagelog
