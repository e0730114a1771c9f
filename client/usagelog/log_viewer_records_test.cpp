// What the log viewer reads: the files of a date range, oldest first; the
// records of one member or of every member; the members listed; progress
// and a cancel; the message page's escaping.
#include "client/usagelog/log_viewer_records.h"

#include <gtest/gtest.h>

#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_line.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/utc_time_zone.h"

namespace client::usagelog {
namespace {

constexpr std::int64_t kViewerMar2Start = 1772409600;  // Monday 2 March 2026, 00:00 UTC
constexpr std::int64_t kViewerDay = 86400;

class LogViewerRecordsTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;

  void SetUp() override {
    m_folder = testkit::MakeTempDir("logviewer");
  }
  std::filesystem::path Write(const std::wstring& user, std::int64_t time, const wchar_t* url) {
    ScopedRecordStamp stamp(user, time);
    const auto file = LogFilePath(m_folder, LocalDateOf(time));
    EXPECT_EQ(AppendLineToFile(file, CUsageLogRequestURL(CUrlRecord(url), false, std::uint64_t{2}).FormatLine()),
              AppendResult::kWritten);
    return file;
  }
  std::filesystem::path m_folder;
};

TEST_F(LogViewerRecordsTest, TheRangeTakesItsDaysOldestFirstBothEndsIncluded) {
  std::vector<std::filesystem::path> listed;
  for (int day : {4, 0, 2, 1, 3}) listed.push_back(LogFilePath(m_folder, LocalDateOf(kViewerMar2Start + day * kViewerDay)));
  const auto name = [](std::int64_t time) { return FormatLogFileName(LocalDateOf(time)); };
  const auto files = SelectLogFiles(listed, kViewerMar2Start + kViewerDay + 3600, kViewerMar2Start + 3 * kViewerDay + 86399);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename().wstring(), name(kViewerMar2Start + kViewerDay));
  EXPECT_EQ(files[1].filename().wstring(), name(kViewerMar2Start + 2 * kViewerDay));
  EXPECT_EQ(files[2].filename().wstring(), name(kViewerMar2Start + 3 * kViewerDay));
  EXPECT_TRUE(SelectLogFiles(listed, kViewerMar2Start + 9 * kViewerDay, kViewerMar2Start + 10 * kViewerDay).empty());
}

TEST_F(LogViewerRecordsTest, TheUserListShowsEveryMemberOnlyToTheParent) {
  const std::set<std::wstring> found = {L"*", L"anna", L"bob"};
  EXPECT_EQ(LogViewerUserRows(found, L"anna", true), (std::vector<std::wstring>{L"anna", L"bob"}));
  EXPECT_EQ(LogViewerUserRows(found, L"anna", false), (std::vector<std::wstring>{L"anna"}));
  EXPECT_EQ(LogViewerUserRows({}, L"anna", true), (std::vector<std::wstring>{L"anna"}));
  EXPECT_EQ(LogViewerUserRows({L"*"}, L"parent", true), (std::vector<std::wstring>{L"parent"}));
}

TEST_F(LogViewerRecordsTest, ReadsTheMemberOrEveryMemberWithProgressPerFile) {
  std::vector<std::filesystem::path> files;
  for (int day = 0; day < 3; ++day) {
    files.push_back(Write(L"anna", kViewerMar2Start + day * kViewerDay + 100, L"http://a.example/"));
    Write(L"Bob", kViewerMar2Start + day * kViewerDay + 200, L"http://b.example/");
  }
  files.push_back(m_folder / "bkw-09-09-0126.log");  // missing: skipped
  const struct {
    const wchar_t* viewer;
    bool allUsers;
    std::size_t records;
    std::set<std::wstring> users;
  } cases[] = {
      {L"ANNA", false, 3, {L"anna"}},
      {L"bob", false, 3, {L"Bob"}},
      {L"parent", true, 6, {L"anna", L"Bob"}},
  };
  for (const auto& c : cases) {
    std::vector<int> positions;
    LogReadProgress progress;
    progress.setPosition = [&](int position) { positions.push_back(position); };
    progress.cancelled = [] { return false; };
    LogViewerRecords records;
    EXPECT_TRUE(records.Read(files, c.viewer, c.allUsers, progress));
    EXPECT_EQ(records.Records().size(), c.records);
    EXPECT_EQ(records.Users(), c.users);
    EXPECT_EQ(positions, (std::vector<int>{0, 25, 50, 75, 100}));
  }
}

TEST_F(LogViewerRecordsTest, ACancelStopsAfterTheFileOrWithinALongOne) {
  std::vector<std::filesystem::path> files;
  for (int day = 0; day < 3; ++day) files.push_back(Write(L"anna", kViewerMar2Start + day * kViewerDay, L"http://a.example/"));
  for (int i = 0; i < 2500; ++i) Write(L"anna", kViewerMar2Start + 4 * kViewerDay + i, L"http://long.example/");
  files.push_back(LogFilePath(m_folder, LocalDateOf(kViewerMar2Start + 4 * kViewerDay)));

  int asked = 0;
  LogReadProgress afterFirst;
  afterFirst.cancelled = [&] { return ++asked >= 1; };
  LogViewerRecords records;
  EXPECT_FALSE(records.Read(files, L"anna", true, afterFirst));
  EXPECT_EQ(records.Records().size(), 1u);
  EXPECT_TRUE(records.Users().empty());

  // The long file is asked about every thousand lines.
  LogReadProgress inLongFile;
  inLongFile.checkEveryLines = 1000;
  int calls = 0;
  inLongFile.cancelled = [&] { return ++calls > 4; };  // three files, then the first thousand lines
  EXPECT_FALSE(records.Read(files, L"anna", true, inLongFile));
  EXPECT_EQ(records.Records().size(), 3u + 1999u);
}

TEST(LogViewerMessagePageTest, TheMessageIsShownAsText) {
  const std::wstring page = LogViewerMessagePage(L"/usr/share/kinshield/ksdloc_en-US", L"<script>alert(1)</script> & co");
  EXPECT_NE(page.find(L"&lt;script&gt;alert(1)&lt;/script&gt; &amp; co<BR><BR>"), std::wstring::npos);
  EXPECT_EQ(page.find(L"<script>"), std::wstring::npos);
  EXPECT_NE(page.find(L"href=\"res:///usr/share/kinshield/ksdloc_en-US/253\""), std::wstring::npos);
}

}  // namespace
}  // namespace client::usagelog
