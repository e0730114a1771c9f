// The summary report from a small folder of daily files of two members: the
// activity collected per user, the document built from it (checked with
// XPath) and the schedule that decides when a report runs, on a clock the
// test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "client/server/registry_access.h"
#include "client/usagelog/summary_activity.h"
#include "client/usagelog/summary_report_document.h"
#include "client/usagelog/summary_report_schedule.h"
#include "client/usagelog/summary_report_thread.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_record.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/utc_time_zone.h"

namespace client::usagelog {
namespace {

using platform::xml::Document;
using platform::xml::Node;

// Fixed points of March 2026, UTC.
constexpr std::int64_t kMar11Noon = 1773230400;
constexpr std::int64_t kMar12Start = 1773273600;
constexpr std::int64_t kMar12End = 1773359999;
constexpr std::int64_t kMar13Ten = 1773396000;
constexpr std::int64_t kSummaryHour = 3600;

class UtcTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;

  void SetUp() override {
    m_folder = testkit::MakeTempDir("summary");
  }

  template <typename Record>
  void Log(const std::wstring& user, std::int64_t time, const std::function<std::unique_ptr<Record>()>& make) {
    ScopedRecordStamp stamp(user, time);
    const std::unique_ptr<Record> record = make();
    ASSERT_EQ(AppendLineToFile(LogFilePath(m_folder, LocalDateOf(time)), record->FormatLine()), AppendResult::kWritten);
  }
  void Visit(const std::wstring& user, std::int64_t time, const std::wstring& url, bool blocked) {
    Log<CUsageLogRequestURL>(user, time, [&] {
      return std::make_unique<CUsageLogRequestURL>(CUrlRecord(url), blocked, std::uint64_t{1});
    });
  }

  // Two members over two days, with the lines every report must leave out.
  void WriteFixture() {
    Visit(L"bob", kMar11Noon, L"http://10.0.0.5/index.html", false);
    Visit(L"anna", kMar12Start + 7 * kSummaryHour, L"http://www.news.example/a", false);
    Log<CUsageLogRequestKeyword>(L"bob", kMar12Start + 8 * kSummaryHour, [] {
      auto record = std::make_unique<CUsageLogRequestKeyword>();
      record->m_url = CUrlRecord(L"http://words.example/");
      return record;
    });
    Visit(L"Anna", kMar12Start + 13 * kSummaryHour, L"http://m.news.example/b", false);
    Visit(L"anna", kMar12Start + 23 * kSummaryHour, L"http://news.example/c", false);
    Visit(L"anna", kMar12Start + 2 * kSummaryHour, L"http://games.example/", true);
    Visit(L"*", kMar12Start + 9 * kSummaryHour, L"http://nobody.example/", false);
    Log<CUsageLogRequestApp>(L"anna", kMar12Start + 14 * kSummaryHour,
                             [] { return std::make_unique<CUsageLogRequestApp>(L"4662,game.exe", L"Game", true); });
    Log<CUsageLogRequestApp>(L"anna", kMar12Start + 15 * kSummaryHour,
                             [] { return std::make_unique<CUsageLogRequestApp>(L"4662,ok.exe", L"", false); });
    const std::wstring data = L"Caf\u00e9\tstreet " + std::wstring(150, L'x');
    Log<CUsageLogRequestPost>(L"anna", kMar12Start + 16 * kSummaryHour, [&] {
      return std::make_unique<CUsageLogRequestPost>(CUrlRecord(L"http://www.social.example/p"), L"street", data);
    });
    Log<CUsageLogRequestPost>(L"anna", kMar12Start + 17 * kSummaryHour, [&] {
      return std::make_unique<CUsageLogRequestPost>(CUrlRecord(L"http://social.example/q"), L"", data);
    });
    Visit(L"anna", kMar12End, L"http://edge.example/", false);
    Visit(L"anna", kMar12End + 1, L"http://late.example/", false);
  }

  std::filesystem::path m_folder;
};

using SummaryActivityTest = UtcTest;

TEST_F(SummaryActivityTest, OneDayOfTwoMembersFromTheDailyFiles) {
  WriteFixture();
  SummaryActivity activity;
  ASSERT_TRUE(activity.CollectLogEntries(m_folder, kMar12Start, kMar12End));
  const auto& users = activity.Users();
  ASSERT_EQ(users.size(), 2u);  // "*" is nobody; bob is met through his keyword line
  const UserActivity& anna = users[0];
  EXPECT_EQ(anna.userName, L"anna");
  EXPECT_EQ(std::make_tuple(anna.morning, anna.afternoon, anna.evening, anna.lateNight), std::make_tuple(1, 1, 2, 1));
  ASSERT_EQ(anna.visitedSites.size(), 2u);
  EXPECT_EQ(anna.visitedSites[0].text, L"news.example");
  EXPECT_EQ(anna.visitedSites[0].count, 3);
  EXPECT_EQ(anna.visitedSites[1].text, L"edge.example");  // the period's last second is in it
  ASSERT_EQ(anna.blockedSites.size(), 1u);
  EXPECT_EQ(anna.blockedSites[0].text, L"games.example");
  ASSERT_EQ(anna.blockedPrograms.size(), 1u);
  EXPECT_EQ(anna.blockedPrograms[0].text, L"Game (game.exe)");
  ASSERT_EQ(anna.posts.size(), 1u);
  EXPECT_EQ(anna.posts[0].site, L"social.example");
  ASSERT_EQ(anna.posts[0].pairs.size(), 1u);  // the same data again without a keyword adds nothing
  EXPECT_EQ(anna.posts[0].pairs[0].first.size(), 100u);
  EXPECT_EQ(anna.posts[0].pairs[0].first.substr(0, 14), L"Caf\u00e9&#9;street");
  EXPECT_FALSE(users[1].HasActivity());

  // The day before holds bob's visit to an address host.
  SummaryActivity earlier;
  ASSERT_TRUE(earlier.CollectLogEntries(m_folder, kMar11Noon, kMar11Noon));
  ASSERT_EQ(earlier.Users().size(), 1u);
  EXPECT_EQ(earlier.Users()[0].visitedSites.at(0).text, L"10.0.0.5");
  // No bound, or a period of keyword lines only, is nothing to report.
  EXPECT_FALSE(SummaryActivity().CollectLogEntries(m_folder, std::nullopt, kMar12End));
  EXPECT_FALSE(SummaryActivity().CollectLogEntries(m_folder, kMar12Start + 8 * kSummaryHour, kMar12Start + 8 * kSummaryHour));
}

// Anyone in the suite's group can put something at a day's name: a FIFO, a
// link to /dev/zero, a sparse file of gigabytes. The report reads around
// them, without waiting or filling memory, and still sums the real days.
TEST_F(SummaryActivityTest, WhatStandsAtADaysNameNeverHoldsTheReport) {
  WriteFixture();
  ASSERT_EQ(::mkfifo((m_folder / "bkw-12-02-0126.log.fifo").c_str(), 0600), 0);
  std::filesystem::rename(m_folder / "bkw-12-02-0126.log", m_folder / "bkw-12-02-0126.log.real");
  std::filesystem::rename(m_folder / "bkw-12-02-0126.log.fifo", m_folder / "bkw-12-02-0126.log");
  std::filesystem::create_symlink("/dev/zero", m_folder / "bkw-10-02-0126.log");
  std::filesystem::create_symlink(m_folder / "bkw-12-02-0126.log.real", m_folder / "bkw-09-02-0126.log");
  {
    std::ofstream(m_folder / "bkw-08-02-0126.log");
    std::filesystem::resize_file(m_folder / "bkw-08-02-0126.log", std::uintmax_t{1200} << 20);
  }
  EXPECT_FALSE(SummaryActivity().CollectLogEntries(m_folder, kMar12Start, kMar12End))
      << "the day is a FIFO now, and the link to it is not followed";
  std::filesystem::remove(m_folder / "bkw-12-02-0126.log");
  std::filesystem::rename(m_folder / "bkw-12-02-0126.log.real", m_folder / "bkw-12-02-0126.log");
  SummaryActivity activity;
  ASSERT_TRUE(activity.CollectLogEntries(m_folder, kMar12Start, kMar12End));
  ASSERT_EQ(activity.Users().size(), 2u);
  EXPECT_EQ(activity.Users()[0].visitedSites.at(0).count, 3);
}

// A report run that fails (whatever a bad file could make it throw) ends
// that run only: the thread, and the client with it, goes on to the next.
TEST(SummaryReportThreadTest, AFailingRunNeverEndsTheClient) {
  std::mutex lock;
  std::condition_variable ran;
  int runs = 0;
  auto run = [&](std::int32_t, const ReportPeriod&, const std::wstring&, const std::wstring&) -> std::optional<int> {
    int now;
    {
      std::lock_guard<std::mutex> hold(lock);
      now = ++runs;
    }
    ran.notify_all();
    if (now == 1) throw std::runtime_error("a day's file could not be read");
    throw std::bad_alloc();
  };
  const auto waitFor = [&](int count) {
    std::unique_lock<std::mutex> hold(lock);
    return ran.wait_for(hold, std::chrono::seconds(60), [&] { return runs >= count; });
  };
  ReportScheduleStore store;
  store.householdFolder = testkit::MakeTempDir("household");
  auto* thread = new CSummaryEmailReport(L"parent", L"pw", kReportDaily, run, nullptr, store);
  ASSERT_TRUE(thread->CreateThread(0));
  thread->ForceReport();
  ASSERT_TRUE(waitFor(1));
  thread->WaitWhileBusy();
  thread->ForceReport();
  ASSERT_TRUE(waitFor(2));
  thread->WaitWhileBusy();
  thread->ForceReport();
  EXPECT_TRUE(waitFor(3));
  thread->Stop();
}

TEST(UserActivityTest, PostsKeepPairsThatBringAKeyword) {
  UserActivity user;
  user.AddPost(L"Social.example", L"Data", L"");
  user.AddPost(L"social.example", L"data", L"");
  user.AddPost(L"social.example", L"data", L"street");
  ASSERT_EQ(user.posts.size(), 1u);
  EXPECT_EQ(user.posts[0].pairs.size(), 2u);
}

using SummaryDocumentTest = UtcTest;

std::wstring AttributeAt(const Document& document, const std::wstring& xpath, const wchar_t* name) {
  const Node node = document.AsNode().SelectSingleNode(xpath);
  return node ? node.Attribute(name).value_or(L"<none>") : L"<no node>";
}

std::size_t CountAt(const Document& document, const std::wstring& xpath) {
  std::size_t count = 0;
  for (Node node = document.AsNode().SelectSingleNode(xpath + L"[1]"); node; node = node.NextSibling()) ++count;
  return count;
}

TEST_F(SummaryDocumentTest, TheDocumentOfTheFixtureDay) {
  WriteFixture();
  SummaryActivity activity;
  ASSERT_TRUE(activity.CollectLogEntries(m_folder, kMar12Start, kMar12End));
  SummaryReportHeader header;
  header.frequency = kReportDaily;
  header.begin = kMar12Start;
  header.end = kMar12End;
  header.machine = L"den-pc";
  header.language = L"en-US";
  header.affiliateId = 42;
  Document document;
  ASSERT_TRUE(BuildReportXml(document, header, activity.Users(), 1));
  EXPECT_EQ(AttributeAt(document, L"/summary_log", L"type"), L"Daily");
  EXPECT_EQ(AttributeAt(document, L"/summary_log", L"date"), L"03/12/26");
  EXPECT_EQ(AttributeAt(document, L"/summary_log", L"affiliate-id"), L"42");
  EXPECT_EQ(AttributeAt(document, L"/summary_log", L"brand"), L"<none>");
  const std::wstring anna = L"/summary_log/user[@name='anna']";
  EXPECT_EQ(AttributeAt(document, anna + L"/activity/times", L"evening"), L"2");
  EXPECT_EQ(AttributeAt(document, anna + L"/activity/site_visits/site[1]", L"count"), L"3");
  EXPECT_TRUE(document.AsNode().SelectSingleNode(anna + L"/blocked/site_visits/site[.='games.example']"));
  EXPECT_TRUE(document.AsNode().SelectSingleNode(anna + L"/blocked/apps/app[.='Game (game.exe)']"));
  EXPECT_EQ(AttributeAt(document, anna + L"/posts/post", L"url"), L"social.example");
  // Only U+0020 to U+007E of post data: the accented letter goes, the tab's
  // character reference stays as text.
  const Node data = document.AsNode().SelectSingleNode(anna + L"/posts/post/entry/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data.FirstChild().Value().substr(0, 11), L"Caf&#9;stre");
  // A member without list entries is written with empty containers.
  const std::wstring bob = L"/summary_log/user[@name='bob']";
  EXPECT_EQ(AttributeAt(document, bob + L"/activity/times", L"morning"), L"0");
  for (const wchar_t* container : {L"/activity/site_visits", L"/activity/search_terms", L"/blocked/site_visits",
                                   L"/blocked/apps", L"/posts"}) {
    const Node node = document.AsNode().SelectSingleNode(bob + container);
    ASSERT_TRUE(node) << container;
    EXPECT_FALSE(node.HasChildren()) << container;
  }
}

TEST_F(SummaryDocumentTest, LimitsOfSitesAndSearchesAndTheWeeklyDate) {
  UserActivity user;
  user.userName = L"kid";
  for (int i = 0; i < 60; ++i) {
    const std::wstring site = L"site" + std::to_wstring(i) + L".example";
    for (int k = 0; k <= i; ++k) user.AddVisit(site);
  }
  user.AddVisit(L"10.1.1.1");
  user.AddVisit(L".hidden.example");
  for (int i = 0; i < 30; ++i) {
    user.AddSearchTerm(CUrlRecord(L"http://search.example/"), L"banned " + std::to_wstring(i), 1000 + 1000 * i, true);
  }
  std::vector<UserActivity> users{user};
  SummaryReportHeader header;
  header.frequency = kReportWeekly;
  header.begin = kMar12Start - 7 * 24 * kSummaryHour;
  header.end = kMar12End;
  Document document;
  ASSERT_TRUE(BuildReportXml(document, header, users, 7));
  EXPECT_EQ(AttributeAt(document, L"/summary_log", L"date"), L"03/05/26 - 03/12/26");
  EXPECT_EQ(CountAt(document, L"/summary_log/user/activity/site_visits/site"), kMaxSummarySites);
  EXPECT_EQ(document.AsNode().SelectSingleNode(L"/summary_log/user/activity/site_visits/site[1]").FirstChild().Value(),
            L"site59.example");
  EXPECT_EQ(CountAt(document, L"/summary_log/user/activity/search_terms/search_term"), kMaxSummarySearches);
  EXPECT_FALSE(document.AsNode().SelectSingleNode(L"//search_term[@is_banned='false']"));

  // Three banned among forty others: the banned first, then 22 drawn.
  UserActivity mixed;
  mixed.userName = L"kid";
  for (int i = 0; i < 40; ++i) {
    mixed.AddSearchTerm(CUrlRecord(L"http://search.example/"), L"free " + std::to_wstring(i), 100000 + 1000 * i, false);
  }
  for (int i = 0; i < 3; ++i) {
    mixed.AddSearchTerm(CUrlRecord(L"http://search.example/"), L"banned " + std::to_wstring(i), 200000 + 1000 * i, true);
  }
  std::vector<UserActivity> mixedUsers{mixed};
  Document second;
  ASSERT_TRUE(BuildReportXml(second, header, mixedUsers, 7));
  EXPECT_EQ(CountAt(second, L"/summary_log/user/activity/search_terms/search_term"), kMaxSummarySearches);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(AttributeAt(second, L"//search_terms/search_term[" + std::to_wstring(i) + L"]", L"is_banned"), L"true");
  }
  EXPECT_EQ(AttributeAt(second, L"//search_terms/search_term[4]", L"is_banned"), L"false");
}

// The schedule on a clock the test moves, with the report's run recorded.
class ReportScheduleTest : public UtcTest {
 protected:
  void SetUp() override {
    UtcTest::SetUp();
    server::DeleteRegKey(HKEY_LOCAL_MACHINE, server::MemberKey(), nullptr);
    m_hooks.now = [this] { return m_now; };
    m_hooks.random = [this] { return m_random; };
    m_hooks.showNote = [this](int note) { m_notes.push_back(note); };
    m_hooks.runReport = [this](std::int32_t, const ReportPeriod& period, const std::wstring& account,
                               const std::wstring&) -> std::optional<int> {
      m_periods.push_back(period);
      m_accounts.push_back(account);
      if (!m_hasActivity) return std::nullopt;
      return m_uploadResult;
    };
  }
  void TearDown() override {
    server::DeleteRegKey(HKEY_LOCAL_MACHINE, server::MemberKey(), nullptr);
    UtcTest::TearDown();
  }
  static DWORD Stored(const wchar_t* name) {
    return server::ReadRegDword(HKEY_LOCAL_MACHINE, server::MemberKey(), name, 12345);
  }
  // The household's record in the test's folder; `memberKey` empty: this
  // process's member.
  ReportScheduleStore Store(const std::wstring& memberKey = L"") const {
    ReportScheduleStore store;
    store.householdFolder = m_folder;
    store.memberKey = memberKey;
    return store;
  }

  std::int64_t m_now = kMar13Ten;
  std::uint32_t m_random = 0;
  bool m_hasActivity = true;
  int m_uploadResult = 0;
  std::vector<int> m_notes;
  std::vector<ReportPeriod> m_periods;
  std::vector<std::wstring> m_accounts;
  ReportScheduleHooks m_hooks;
};

TEST_F(ReportScheduleTest, DailyReportCoversYesterdayAndMovesTheNextTime) {
  SummaryReportSchedule schedule(L"parent", L"pw", kReportDaily, m_hooks, nullptr, Store());
  // A new frequency sets the next time: 24 hours on, one hour earlier, plus the spread.
  EXPECT_EQ(Stored(kNextReportTimeValue), kMar13Ten + 23 * kSummaryHour);
  EXPECT_FALSE(schedule.IsReportDue());
  m_now = kMar13Ten + 24 * kSummaryHour;
  m_random = 7200 + 99;  // the spread is taken modulo 7200
  ASSERT_TRUE(schedule.IsReportDue());
  schedule.RunOnce();
  ASSERT_EQ(m_periods.size(), 1u);
  EXPECT_EQ(*m_periods[0].begin, kMar12Start + 24 * kSummaryHour);
  EXPECT_EQ(m_periods[0].end, kMar12End + 24 * kSummaryHour);
  EXPECT_EQ(Stored(kLastReportTimeValue), m_now);
  EXPECT_EQ(Stored(kNextReportTimeValue), m_now + 23 * kSummaryHour + 99);
  EXPECT_FALSE(schedule.IsReportDue());

  // No activity: nothing sent, the last time back to 0, the next moved on.
  m_hasActivity = false;
  m_now += 24 * kSummaryHour;
  schedule.RunOnce();
  EXPECT_EQ(Stored(kLastReportTimeValue), 0u);
  EXPECT_EQ(Stored(kNextReportTimeValue), m_now + 23 * kSummaryHour + 99);
  EXPECT_TRUE(m_notes.empty());

  // A failed upload records nothing: the report stays due.
  m_hasActivity = true;
  m_uploadResult = 5;
  m_now += 24 * kSummaryHour;
  const DWORD next = Stored(kNextReportTimeValue);
  schedule.RunOnce();
  EXPECT_EQ(Stored(kNextReportTimeValue), next);
  EXPECT_TRUE(schedule.IsReportDue());
}

TEST_F(ReportScheduleTest, WeeklyPeriodIsEightWholeDaysEndingYesterday) {
  const ReportPeriod weekly = SummaryReportSchedule::ComputeReportPeriod(kReportWeekly, false, kMar13Ten);
  EXPECT_EQ(*weekly.begin, kMar12Start - 7 * 24 * kSummaryHour);
  EXPECT_EQ(weekly.end, kMar12End);
  const ReportPeriod forced = SummaryReportSchedule::ComputeReportPeriod(kReportNone, true, kMar13Ten);
  EXPECT_EQ(*forced.begin, kMar13Ten - 24 * kSummaryHour);
  EXPECT_EQ(forced.end, kMar13Ten);
  EXPECT_FALSE(SummaryReportSchedule::ComputeReportPeriod(kReportNone, false, kMar13Ten).begin);
  // A weekly next time lies 167 to 169 hours on.
  m_random = 7199;
  SummaryReportSchedule schedule(L"parent", L"pw", kReportWeekly, m_hooks, nullptr, Store());
  EXPECT_EQ(Stored(kNextReportTimeValue), kMar13Ten + 167 * kSummaryHour + 7199);
}

TEST_F(ReportScheduleTest, ForcedReportsLeaveTheScheduleAlone) {
  SummaryReportSchedule schedule(L"parent", L"pw", kReportNone, m_hooks, nullptr, Store());
  EXPECT_EQ(Stored(kNextReportTimeValue), 0u);
  schedule.ForceReport();
  schedule.RunOnce();
  ASSERT_EQ(m_periods.size(), 1u);
  EXPECT_EQ(*m_periods[0].begin, m_now - 24 * kSummaryHour);
  EXPECT_EQ(m_notes, std::vector<int>{kNoteForcedReportSent});
  EXPECT_FALSE(schedule.IsForced());
  EXPECT_EQ(Stored(kNextReportTimeValue), 0u);
  EXPECT_EQ(Stored(kLastReportTimeValue), 12345u);  // never written

  // Nothing to report: note 774, and the mark stays for the next run.
  m_hasActivity = false;
  schedule.ForceReport();
  schedule.RunOnce();
  EXPECT_EQ(m_notes.back(), kNoteNothingToReport);
  EXPECT_TRUE(schedule.IsForced());
  EXPECT_EQ(Stored(kNextReportTimeValue), 0u);
}

TEST_F(ReportScheduleTest, NoAccountOrAClearedScheduleRunsNothing) {
  SummaryReportSchedule nobody(L"*", L"*", kReportDaily, m_hooks, nullptr, Store());
  nobody.ForceReport();
  nobody.RunOnce();
  EXPECT_TRUE(m_periods.empty());

  SummaryReportSchedule schedule(L"parent", L"pw", kReportDaily, m_hooks, nullptr, Store());
  schedule.SetNextReportTime(0);
  schedule.SetLastReportTime(kMar11Noon);
  schedule.ForceReport();
  schedule.RunOnce();
  EXPECT_TRUE(m_periods.empty());

  schedule.ClearSchedule();
  EXPECT_EQ(Stored(kNextReportTimeValue), 12345u);
  EXPECT_EQ(server::ReadRegString(HKEY_LOCAL_MACHINE, server::MemberKey(), kReportFrequencyValue, L"gone"), L"gone");
  EXPECT_EQ(schedule.GetNextReportTime(), 0);
}

TEST_F(ReportScheduleTest, LoginsChangeTheNextTimeOnlyWithTheFrequency) {
  SummaryReportSchedule schedule(L"parent", L"pw", kReportDaily, m_hooks, nullptr, Store());
  const DWORD daily = Stored(kNextReportTimeValue);
  m_now += kSummaryHour;
  schedule.UpdateSettings(L"parent", L"pw", ReportFrequencyFromLetter(L"d"));
  EXPECT_EQ(Stored(kNextReportTimeValue), daily);
  schedule.UpdateSettings(L"parent", L"pw", ReportFrequencyFromLetter(L"W"));
  EXPECT_EQ(server::ReadRegString(HKEY_LOCAL_MACHINE, server::MemberKey(), kReportFrequencyValue, L""), L"W");
  EXPECT_EQ(Stored(kNextReportTimeValue), m_now + 167 * kSummaryHour);
  EXPECT_EQ(GetEmailReportFrequency(), kReportWeekly);
  schedule.UpdateSettings(L"parent", L"pw", ReportFrequencyFromLetter(L"x"));
  EXPECT_EQ(Stored(kNextReportTimeValue), 0u);
  // A start with the stored frequency leaves the stored next time alone.
  schedule.UpdateSettings(L"parent", L"pw", kReportDaily);
  const DWORD stored = Stored(kNextReportTimeValue);
  m_now += kSummaryHour;
  SummaryReportSchedule restarted(L"parent", L"pw", GetEmailReportFrequency(), m_hooks, nullptr, Store());
  EXPECT_EQ(Stored(kNextReportTimeValue), stored);
}

// Two members' clients over one household: each member's own copy of the
// schedule under her own key, the household's record in the shared folder.
class HouseholdReportTest : public ReportScheduleTest {
 protected:
  static constexpr const wchar_t* kAnnaKey = L"Software\\Brackwater\\Members\\S-1-22-1-5001";
  static constexpr const wchar_t* kBobKey = L"Software\\Brackwater\\Members\\S-1-22-1-5002";

  void SetUp() override {
    ReportScheduleTest::SetUp();
    for (const wchar_t* key : {kAnnaKey, kBobKey}) server::DeleteRegKey(HKEY_LOCAL_MACHINE, key, nullptr);
  }
  void TearDown() override {
    for (const wchar_t* key : {kAnnaKey, kBobKey}) server::DeleteRegKey(HKEY_LOCAL_MACHINE, key, nullptr);
    ReportScheduleTest::TearDown();
  }
  // A member's client started now with the daily frequency (and logged in
  // with it unless `login` is false); its runs are recorded in m_sent under
  // `who`. `during` runs while its upload is on.
  std::unique_ptr<SummaryReportSchedule> Client(const std::wstring& who, const wchar_t* key,
                                                std::function<void()> during = {}, bool login = true) {
    ReportScheduleHooks hooks = m_hooks;
    hooks.runReport = [this, who, during](std::int32_t frequency, const ReportPeriod& period, const std::wstring&,
                                          const std::wstring&) -> std::optional<int> {
      if (during) during();
      m_sent.push_back(who + (frequency == kReportWeekly ? L" weekly" : L" daily"));
      m_periods.push_back(period);
      return 0;
    };
    auto client = std::make_unique<SummaryReportSchedule>(L"parent", L"pw", kReportDaily, hooks, nullptr, Store(key));
    if (login) client->UpdateSettings(L"parent", L"pw", kReportDaily);
    return client;
  }
  std::optional<ReportTimes> Household() const { return HouseholdReportRecord(m_folder).Read(); }
  std::filesystem::path RecordPath() const { return m_folder / HouseholdReportRecord::kRecordName; }

  std::vector<std::wstring> m_sent;
};

TEST_F(HouseholdReportTest, OneReportPerPeriodWhoeverIsLoggedOn) {
  m_random = 0;
  auto anna = Client(L"anna", kAnnaKey);
  m_random = 1800;
  std::unique_ptr<SummaryReportSchedule> bob;
  bob = Client(L"bob", kBobKey);

  // Both clients find the day's report due; the first sends it, and the other
  // then finds the household's next report a day away.
  m_now += 26 * kSummaryHour;
  ASSERT_TRUE(anna->IsReportDue());
  ASSERT_TRUE(bob->IsReportDue());
  anna->RunOnce();
  EXPECT_FALSE(bob->IsReportDue());
  bob->RunOnce();
  EXPECT_EQ(m_sent, std::vector<std::wstring>{L"anna daily"});
  ASSERT_TRUE(Household());
  EXPECT_EQ(Household()->last, m_now);
  EXPECT_EQ(Household()->next, m_now + 23 * kSummaryHour + 1800);
  // The sender's own copy follows the household's.
  EXPECT_EQ(server::ReadRegDword(HKEY_LOCAL_MACHINE, kAnnaKey, kNextReportTimeValue, 0), Household()->next);

  // Both at once: Bob's run meets Anna's claim while her upload is on.
  m_now += 24 * kSummaryHour;
  anna = Client(L"anna", kAnnaKey, [&] { bob->RunOnce(); });
  anna->RunOnce();
  EXPECT_EQ(m_sent, (std::vector<std::wstring>{L"anna daily", L"anna daily"}));
  bob->RunOnce();
  EXPECT_EQ(m_sent.size(), 2u);

  // Anna logs off before the next report falls due: Bob sends it.
  anna.reset();
  m_now += 25 * kSummaryHour;
  ASSERT_TRUE(bob->IsReportDue());
  bob->RunOnce();
  EXPECT_EQ(m_sent, (std::vector<std::wstring>{L"anna daily", L"anna daily", L"bob daily"}));
  EXPECT_EQ(m_periods.back().begin, SummaryReportSchedule::ComputeReportPeriod(kReportDaily, false, m_now).begin);
  EXPECT_EQ(Household()->last, m_now);
  EXPECT_EQ(server::ReadRegDword(HKEY_LOCAL_MACHINE, kBobKey, kLastReportTimeValue, 0), m_now);
}

// A claim that is never let go (a client hung midway) holds the report up
// for an hour at most; then it is sent without the claim.
TEST_F(HouseholdReportTest, AClaimHeldTooLongNeverLosesTheReport) {
  auto bob = Client(L"bob", kBobKey);
  m_now += 25 * kSummaryHour;
  {
    const HouseholdReportRecord::Claim stuck = HouseholdReportRecord(m_folder).TryClaim();
    ASSERT_EQ(stuck.state(), HouseholdReportRecord::ClaimState::kHeld);
    for (int wake = 0; wake < 4; ++wake) {
      bob->RunOnce();
      EXPECT_TRUE(m_sent.empty()) << "wake " << wake;
      m_now += 15 * 60;
    }
    bob->RunOnce();
    EXPECT_EQ(m_sent, std::vector<std::wstring>{L"bob daily"});
  }
  // A forced report never waits for another client's run.
  m_now += 25 * kSummaryHour;
  const HouseholdReportRecord::Claim other = HouseholdReportRecord(m_folder).TryClaim();
  bob->ForceReport();
  bob->RunOnce();
  EXPECT_EQ(m_sent.size(), 2u);
}

// Only the members' genuine clients reach the shared folder, but a record
// that could not be trusted or has no believable schedule is never what
// stops a report: the client goes by its member's own copy then.
TEST_F(HouseholdReportTest, ADoubtfulRecordNeverStopsTheReport) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& record)> make;
    bool bobSends;
  };
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::remove(path);
    std::ofstream(path) << text;
  };
  const std::int64_t later = kMar13Ten + 48 * kSummaryHour;
  const std::string soon = "D 0 " + std::to_string(later + 20 * kSummaryHour) + "\n";
  const Case cases[] = {
      {"the household's next report still a day off", [&](const auto& path) { write(path, soon); }, false},
      {"a record next due in a month", [&](const auto& path) {
         write(path, "D 0 " + std::to_string(later + 30 * 24 * kSummaryHour) + "\n");
       }, true},
      {"a record of no frequency anyone logged in with", [&](const auto& path) { write(path, "X 0 0\n"); }, true},
      {"a garbled record", [&](const auto& path) { write(path, "D 12 nonsense\n"); }, true},
      {"a record everyone may write", [&](const auto& path) {
         write(path, soon);
         ::chmod(path.c_str(), 0666);
       }, true},
      {"a link in the record's place", [&](const auto& path) {
         write(m_folder / "elsewhere", soon);
         std::filesystem::create_symlink(m_folder / "elsewhere", path);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_now = kMar13Ten;
    m_sent.clear();
    server::DeleteRegKey(HKEY_LOCAL_MACHINE, kBobKey, nullptr);
    std::filesystem::remove(RecordPath());
    auto bob = Client(L"bob", kBobKey);
    c.make(RecordPath());
    m_now = later;
    EXPECT_EQ(bob->IsReportDue(), c.bobSends);
    bob->RunOnce();
    EXPECT_EQ(m_sent.size(), c.bobSends ? 1u : 0u);
    std::filesystem::remove(RecordPath());
    std::filesystem::remove(m_folder / "elsewhere");
  }
}

// The household follows the latest login's frequency. A start knows only its
// member's last login and leaves the household's schedule alone; a login
// moves it only when the frequency is new to the household.
TEST_F(HouseholdReportTest, TheLatestLoginSetsTheHouseholdsFrequency) {
  auto anna = Client(L"anna", kAnnaKey);
  m_now += 25 * kSummaryHour;
  anna->RunOnce();
  const ReportTimes daily = *Household();

  // The parent chose weekly reports; Anna logs in first.
  m_now += kSummaryHour;
  anna->UpdateSettings(L"parent", L"pw", kReportWeekly);
  EXPECT_EQ(Household()->frequency, kReportWeekly);
  EXPECT_EQ(Household()->next, m_now + 167 * kSummaryHour);
  EXPECT_EQ(Household()->last, daily.last);
  // Bob's client starts with the daily frequency of his last login: it goes
  // by the household's week, and his login with it changes nothing.
  m_now += kSummaryHour;
  const std::int64_t weekly = Household()->next;
  auto bob = Client(L"bob", kBobKey, {}, false);
  EXPECT_EQ(Household()->next, weekly);
  m_now += 25 * kSummaryHour;
  EXPECT_FALSE(bob->IsReportDue());
  m_now = weekly + 1;
  bob->RunOnce();
  EXPECT_EQ(m_sent.back(), L"bob weekly");
  const std::int64_t nextWeek = Household()->next;
  EXPECT_EQ(nextWeek, m_now + 167 * kSummaryHour);
  bob->UpdateSettings(L"parent", L"pw", kReportWeekly);
  EXPECT_EQ(Household()->next, nextWeek);
  EXPECT_EQ(server::ReadRegString(HKEY_LOCAL_MACHINE, kBobKey, kReportFrequencyValue, L""), L"W");
  // No reports any more: every client stops.
  bob->UpdateSettings(L"parent", L"pw", kReportNone);
  EXPECT_EQ(Household()->next, 0);
  m_now += 30 * 24 * kSummaryHour;
  EXPECT_FALSE(anna->IsReportDue());
}

}  // namespace
}  // namespace client::usagelog
