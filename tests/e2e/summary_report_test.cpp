// A forced summary report from the day's usage log to our stand-in of the web
// service: collected, built and uploaded by the report thread's run, and kept
// by the service as it arrived.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "client/server/testing/server_test_support.h"
#include "client/usagelog/summary_report_schedule.h"
#include "client/usagelog/summary_report_thread.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_record.h"
#include "platform/testhooks/test_hooks.h"
#include "platform/text/codec.h"
#include "platform/xml/xml_document.h"
#include "tests/e2e/root_restore.h"

namespace {

using namespace client::usagelog;

class SummaryReportE2eTest : public client::server::testing::StandInFixture {
 protected:
  // The stand-in's fixture clears the product's keys and the test hooks,
  // which every other test of this program shares (the core's install
  // folder, its log level, the engine's journal and filtered users): they
  // come back as they were when the test ends.
  void SetUp() override {
    m_restore.KeepTree(HKEY_LOCAL_MACHINE, kProductKeyPath);
    m_restore.KeepTree(HKEY_CURRENT_USER, kProductKeyPath);
    m_restore.KeepPath(platform::testhooks::TestHooksFile());
    StandInFixture::SetUp();
  }

  static constexpr const wchar_t* kProductKeyPath = L"Software\\Brackwater";
  e2e::RootRestore m_restore;

  void LogVisit(const std::wstring& user, std::int64_t time, const std::wstring& url) {
    ScopedRecordStamp stamp(user, time);
    const CUsageLogRequestURL record(client::usagelog::CUrlRecord(url), false, std::uint64_t{1});
    ASSERT_EQ(AppendLineToFile(LogFilePath(GetLogFolder(), LocalDateOf(time)), record.FormatLine()),
              AppendResult::kWritten);
  }
};

TEST_F(SummaryReportE2eTest, AForcedReportReachesTheServiceWithTheMembersSites) {
  // The clients of other tests of this program leave their members' records
  // in the day's log.
  for (const auto& file : ListLogFiles(false)) std::filesystem::remove(file);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const ReportPeriod period = SummaryReportSchedule::ComputeReportPeriod(kReportNone, true, now);
  // Nothing logged in the period: nothing is sent.
  EXPECT_FALSE(RunSummaryReport(kReportNone, period, L"parent", L"parent-secret", nullptr));
  EXPECT_TRUE(m_store.SoapReports().empty());

  LogVisit(L"anna", now - 600, L"http://www.news.example/it's");
  LogVisit(L"bob", now - 300, L"http://school.example/");
  LogVisit(L"anna", now - 2 * 86400, L"http://old.example/");
  ASSERT_EQ(RunSummaryReport(kReportNone, period, L"parent", L"parent-secret", nullptr), 0);
  const auto reports = m_store.SoapReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, "ok");
  EXPECT_EQ(reports[0].user, "parent");
  EXPECT_EQ(reports[0].password, "parent-secret");
  platform::xml::Document report;
  ASSERT_TRUE(report.Parse(platform::text::Utf8ToWide(reports[0].report)).ok());
  const auto site = [&](const wchar_t* xpath) {
    const platform::xml::Node node = report.AsNode().SelectSingleNode(xpath);
    return node && node.FirstChild() ? node.FirstChild().Value() : std::wstring(L"<none>");
  };
  EXPECT_EQ(site(L"/summary_log/user[@name='anna']/activity/site_visits/site"), L"news.example");
  EXPECT_EQ(site(L"/summary_log/user[@name='bob']/activity/site_visits/site"), L"school.example");
  EXPECT_FALSE(report.AsNode().SelectSingleNode(L"//site[.='old.example']"));
}

}  // namespace
