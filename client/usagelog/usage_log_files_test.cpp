#include "client/usagelog/usage_log_files.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <set>

#include "client/settings/data_folder.h"
#include "client/settings/session_hooks.h"
#include "client/settings/usage_log_settings.h"
#include "client/settings/usage_log_hooks.h"
#include "client/usagelog/session_usage_log.h"
#include "common/fieldtext/prefs_text.h"
#include "platform/base/read_file.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace client::usagelog {
namespace {

namespace fs = std::filesystem;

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

// The settings purge at login: a "|logdays|" that is missing, empty, no
// number or out of a 32-bit count's range keeps 30 days rather than
// deleting every member's history.
TEST(UsageLogFilesTest, SettingsPurgeKeepsThirtyDaysWithoutAUsableNumber) {
  const std::int64_t now = LocalNoon(14, 11, 126);
  settings::SessionHooks hooks;
  hooks.clientClock = [now] { return static_cast<std::uint32_t>(now); };
  settings::SetSessionHooks(hooks);
  ConnectSessionUsageLog();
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
      {"2^32, which a 32-bit count wraps to 0", L"|logdays|4294967296<BR>", true, true},
      {"2^32 + 1", L"|logdays|4294967297<BR>", true, true},
      {"negative", L"|logdays|-1<BR>", true, true},
      {"far beyond 64 bits", L"|logdays|99999999999999999999999<BR>", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Touch(daysBack(0));
    Touch(daysBack(1));
    Touch(daysBack(10));
    Touch(daysBack(40));
    common::fieldtext::PrefsText prefs;
    prefs.Assign(L"|logmask|" + std::wstring(64, L'1') + L"<BR>|logging|YYYYN<BR>" + c.logdays);
    settings::UsageLogSettings s;
    s.ParsePrefs(prefs);
    EXPECT_TRUE(std::filesystem::exists(daysBack(0)));
    EXPECT_EQ(std::filesystem::exists(daysBack(1)), c.keepsYesterday);
    EXPECT_EQ(std::filesystem::exists(daysBack(10)), c.keepsTen);
    EXPECT_FALSE(std::filesystem::exists(daysBack(40)));
  }
  settings::SetUsageLogHooks({});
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
  ASSERT_EQ(AppendLineToFile(record.FormatLine(), std::chrono::milliseconds(0)), AppendResult::kWritten);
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
  ASSERT_EQ(AppendLineToFile(L"+ 1 kid 0 http://a.example/\n", std::chrono::milliseconds(0)), AppendResult::kWritten);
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
  ASSERT_EQ(AppendLineToFile(file, L"+ 1 kid 0 http://a.example/\n"), AppendResult::kWritten);
  ASSERT_EQ(AppendLineToFile(file, L"+ 2 kid 0 http://b.exa"), AppendResult::kWritten);
  EXPECT_EQ(ReadLogFileLines(file), std::vector<std::wstring>{L"+ 1 kid 0 http://a.example/"});
  EXPECT_EQ(ReadLogFile(file).size(), 1u);
  EXPECT_TRUE(ReadLogFileLines(file.parent_path() / "missing.log").empty());
}

// Runs `work` in a child as `uid` with `gid` as its only group; its exit
// code, or -1 when it did not exit.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(200);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two members' clients write to the one day's file, whichever came first,
// and a user outside the suite's group can read none of it. The group here
// is one every Debian system has; the install's is the suite's own.
TEST(UsageLogFilesTest, EveryMembersRecordsReachTheDaysFileThatOnlyTheSuiteReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the members' clients run as other users";
  const struct group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group nogroup";
  const gid_t suite = nogroup->gr_gid;
  const fs::path folder = GetLogFolder();
  ASSERT_FALSE(folder.empty());
  for (fs::path p = folder.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
  }
  // As the core leaves it at its start: root's, the suite's group, 02770.
  ASSERT_EQ(::chown(folder.c_str(), 0, suite), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
  const fs::path today = DailyLogPath();
  fs::remove(today);

  const auto append = [](const wchar_t* line) {
    return static_cast<int>(AppendLineToFile(line, std::chrono::hours(1)));
  };
  ::umask(022);
  EXPECT_EQ(RunAs(65533, suite, [&] { return append(L"+ 1 anna 0 http://a.example/\n"); }),
            static_cast<int>(AppendResult::kWritten));
  EXPECT_EQ(RunAs(65532, suite, [&] { return append(L"+ 2 bob 0 http://b.example/\n"); }),
            static_cast<int>(AppendResult::kWritten));
  EXPECT_EQ(ReadLogFileLines(today),
            (std::vector<std::wstring>{L"+ 1 anna 0 http://a.example/", L"+ 2 bob 0 http://b.example/"}));
  struct stat st {};
  ASSERT_EQ(::stat(today.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, suite);
  EXPECT_EQ(RunAs(65531, 65531, [&] { return static_cast<int>(platform::ReadRegularFile(today).status); }),
            static_cast<int>(platform::ReadFileStatus::kUnreadable));
  EXPECT_EQ(RunAs(65531, 65531, [&] { return append(L"+ 3 eve 0 http://e.example/\n"); }),
            static_cast<int>(AppendResult::kFailed));
}

// Whatever stands at the day's name is refused at once (no retries, which
// an hour's pause would make this test wait for) and never written through
// or waited on; the readers read no log file through a link.
TEST(UsageLogFilesTest, NothingButTheDaysOwnFileIsWrittenOrRead) {
  const fs::path today = DailyLogPath();
  ASSERT_FALSE(today.empty());
  const fs::path elsewhere = testkit::MakeTempDir("elsewhere") / "kept.log";
  ASSERT_EQ(AppendLineToFile(elsewhere, L"+ 1 kid 0 http://kept.example/\n"), AppendResult::kWritten);
  const struct {
    const char* name;
    std::function<void()> plant;
  } plants[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(today.c_str(), 0666), 0); }},
      {"link", [&] { fs::create_symlink(elsewhere, today); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    fs::remove(today);
    p.plant();
    EXPECT_EQ(AppendLineToFile(L"+ 2 kid 0 http://x.example/\n", std::chrono::hours(1)), AppendResult::kFailed);
    EXPECT_TRUE(ReadLogFileLines(today).empty());
  }
  fs::remove(today);
  EXPECT_EQ(ReadLogFileLines(elsewhere), std::vector<std::wstring>{L"+ 1 kid 0 http://kept.example/"});
}

// Without a data folder there is no log folder: lines are dropped rather
// than written to a folder in the shared temporary folder that another user
// could have made first.
TEST(UsageLogFilesTest, NoDataFolderMeansNoLogFolderAndNothingInTheTemporaryFolder) {
  const fs::path shared = platform::folders::DataFolder();
  // The user's own private folder, which serves when the shared one cannot.
  const fs::path own = platform::folders::UserStateFolder(platform::folders::CurrentUid()) / "Brackwater";
  fs::remove_all(shared);
  fs::remove_all(own);
  fs::create_directories(shared.parent_path());
  fs::create_directories(own.parent_path());
  std::ofstream(shared) << "not a folder";
  fs::create_symlink(testkit::MakeTempDir("theirs"), own);
  settings::FreeFolderPaths();
  ASSERT_TRUE(settings::GetDataFolder().empty());
  EXPECT_TRUE(GetLogFolder().empty());
  EXPECT_TRUE(DailyLogPath().empty());
  EXPECT_EQ(AppendLineToFile(L"+ 1 kid 0 http://a.example/\n", std::chrono::hours(1)), AppendResult::kNoFolder);
  EXPECT_FALSE(fs::exists(platform::folders::TempFolder() / "app-support"));
  fs::remove(shared);
  fs::remove(own);
  settings::FreeFolderPaths();
  EXPECT_FALSE(GetLogFolder().empty());
}

}  // namespace
}  // namespace client::usagelog
