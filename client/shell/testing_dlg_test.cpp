#include "client/shell/testing_dlg.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "tests/testkit/utc_time_zone.h"

namespace client::shell {
namespace {

constexpr std::int64_t kMar2At2330 = 1772494200;  // Monday 2 March 2026, 23:30 UTC

class TestingDlgTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;
};

TEST_F(TestingDlgTest, WithoutAReportThreadTimesAreUnknownAndButtonsDoNothing) {
  std::vector<std::wstring> calls;
  TestingHost host;
  host.frequency = [] { return 2; };
  host.clientClock = [] { return static_cast<std::uint32_t>(kMar2At2330); };
  bool running = false;
  host.running = [&] { return running; };
  host.lastReportTime = [] { return kMar2At2330 - 86400; };
  host.nextReportTime = [] { return std::int64_t{0}; };
  host.setNextReportTime = [&](std::int64_t) { calls.push_back(L"set"); };
  host.forceReport = [&] { calls.push_back(L"force"); };
  host.finishPeriod = [&] { calls.push_back(L"finish"); };
  host.clearSchedule = [&] { calls.push_back(L"clear"); };
  CTestingDlg dialog(host);

  auto shown = dialog.Values();
  EXPECT_EQ(shown.frequency, L"Weekly");
  EXPECT_EQ(shown.lastReport, L"Unknown");
  EXPECT_EQ(shown.nextReport, L"Unknown");
  EXPECT_EQ(shown.clientClock, L"03/02/2026 11:30:00 PM");
  EXPECT_FALSE(dialog.Force() || dialog.Finish() || dialog.Clear() || dialog.SetNextReport(5));
  EXPECT_TRUE(calls.empty());

  running = true;
  shown = dialog.Values();
  EXPECT_EQ(shown.lastReport, L"03/01/2026 11:30:00 PM");
  EXPECT_EQ(shown.nextReport, L"Unknown");  // none scheduled
  EXPECT_TRUE(dialog.Force() && dialog.Finish() && dialog.Clear() && dialog.SetNextReport(5));
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"force", L"finish", L"clear", L"set"}));
}

TEST_F(TestingDlgTest, FrequenciesAndTheFirstTimeOfThePicker) {
  EXPECT_EQ(ReportFrequencyText(1), L"Daily");
  EXPECT_EQ(ReportFrequencyText(0), L"Never");
  EXPECT_EQ(ReportFrequencyText(7), L"Never");
  EXPECT_EQ(NextFullHour(kMar2At2330), kMar2At2330 + 1800);         // midnight of 3 March
  EXPECT_EQ(NextFullHour(kMar2At2330 - 3600 * 5), kMar2At2330 - 3600 * 5 + 1800);  // 19:00
}

}  // namespace
}  // namespace client::shell
