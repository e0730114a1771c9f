// The service monitor's check, with its clock and the module service
// replaced: when it asks, what it asks, and how often it reports.
#include "core/clientlib/service_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::clientlib {
namespace {

constexpr DWORD kPeriod = 180000;

class CountingListener final : public NrvBKWCore::IServiceListener {
 public:
  HRESULT ServiceNotRunning(const wchar_t*) override {
    ++notRunningCalls;
    return 0;
  }
  BOOL QMXServiceNotRunning(const wchar_t* name) override {
    reports.push_back(name);
    return FALSE;
  }
  int notRunningCalls = 0;
  std::vector<std::wstring> reports;
};

TEST(ServiceMonitor, ReportsOncePerPeriodOnlyWhileTheCoreIsDownAndTheFirewallUp) {
  // Each step: the tick of one time-out (after an optional refresh at
  // `refreshAt`), and the reports and module-service questions it makes.
  struct Step {
    DWORD tick;
    int reports;
    int queries;
    bool refreshBefore = false;
    DWORD refreshAt = 0;
  };
  const struct {
    const char* name;
    bool coreUp;
    bool firewallUp;
    std::vector<Step> steps;
  } cases[] = {
      {"first time-out after start already checks", false, true, {{kPeriod + 1, 1, 2}}},
      {"core down, firewall up: one report per period",
       false,
       true,
       {{5000000, 1, 2}, {5000000 + kPeriod, 0, 0}, {5000000 + kPeriod + 1, 1, 2},
        {5000000 + 2 * kPeriod + 2, 1, 2}}},
      {"recent activity asks nothing", false, true, {{1000 + kPeriod, 0, 0, true, 1000}}},
      {"core running", true, true, {{5000000, 0, 1}, {5000000 + kPeriod + 1, 0, 1}}},
      {"whole platform down", false, false, {{5000000, 0, 2}, {5000000 + kPeriod + 1, 0, 2}}},
      {"activity just before the wrap", false, true, {{0x100, 0, 0, true, 0xFFFFFF00u}}},
      {"a period past the wrap", false, true, {{0xFFFFFF00u + kPeriod + 1, 1, 2, true, 0xFFFFFF00u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingListener listener;
    DWORD now = 0;
    int queries = 0;
    std::vector<std::wstring> asked;
    CServiceMonitor monitor(
        &listener, kPeriod, [&] { return now; },
        [&](std::wstring_view name) {
          ++queries;
          asked.emplace_back(name);
          return name == kCoreServiceQmxName ? c.coreUp : c.firewallUp;
        });
    EXPECT_EQ(monitor.ActivityMark(), 0u);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.tick);
      if (step.refreshBefore) {
        now = step.refreshAt;
        monitor.RefreshActivity();
      }
      now = step.tick;
      const std::size_t reportsBefore = listener.reports.size();
      queries = 0;
      EXPECT_TRUE(monitor.OnTimer());
      EXPECT_EQ(static_cast<int>(listener.reports.size() - reportsBefore), step.reports);
      EXPECT_EQ(queries, step.queries);
    }
    for (const std::wstring& report : listener.reports) EXPECT_EQ(report, L"nrvbkwcore");
    // The firewall only right after the core was found down.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] == kFirewallServiceQmxName) {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(asked[i - 1], kCoreServiceQmxName);
      } else {
        EXPECT_EQ(asked[i], kCoreServiceQmxName);
      }
    }
    EXPECT_EQ(listener.notRunningCalls, 0);
  }
}

TEST(ServiceMonitor, RegistrationNeedsAListenerAndAPeriodOfAtLeastAMinute) {
  static CountingListener listener;
  CServiceMonitor* before = CurrentServiceMonitor();
  EXPECT_FALSE(StartServiceMonitor(nullptr, 180000));
  EXPECT_FALSE(StartServiceMonitor(&listener, 59999));
  EXPECT_EQ(CurrentServiceMonitor(), before);
  EXPECT_TRUE(StartServiceMonitor(&listener, 60000));
  ASSERT_NE(CurrentServiceMonitor(), nullptr);
  EXPECT_NE(CurrentServiceMonitor(), before);
  EXPECT_EQ(CurrentServiceMonitor()->PeriodMs(), 60000u);
  EXPECT_EQ(CurrentServiceMonitor()->ActivityMark(), 0u);
}

TEST(ServiceMonitor, WithoutTheModuleServiceNoServiceCountsAsRunning) {
  // No platform is installed under this test's root.
  EXPECT_FALSE(IsServiceRunning(kCoreServiceQmxName));
  EXPECT_FALSE(IsServiceRunning(kFirewallServiceQmxName));
}

}  // namespace
}  // namespace core::clientlib
