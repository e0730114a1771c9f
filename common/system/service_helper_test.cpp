#include "common/system/service_helper.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/service/testing/service_test_support.h"
#include "platform/text/codec.h"

namespace common::system {
namespace {

using platform::service::Service;
using platform::service::ServiceManager;
using platform::service::ServiceStatus;

// Time passes only when someone sleeps. A frozen clock never lets the time
// limit come and sleeps `realSleepMs` of real time instead, for tests with a
// real daemon that must get time to react however busy the machine is.
class FakeClock : public ServiceClock {
 public:
  FakeClock() = default;
  static FakeClock Frozen(DWORD realSleepMs) {
    FakeClock clock;
    clock.m_realSleepMs = realSleepMs;
    return clock;
  }
  ULONGLONG NowMs() override { return m_now; }
  void SleepMs(DWORD ms) override {
    sleeps.push_back(ms);
    if (m_realSleepMs == 0) m_now += ms;
    if (m_realSleepMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_realSleepMs));
  }
  ULONGLONG elapsed() const { return m_now - kStart; }

  std::vector<DWORD> sleeps;

 private:
  static constexpr ULONGLONG kStart = 5'000'000;
  ULONGLONG m_now = kStart;
  DWORD m_realSleepMs = 0;
};

// A service that answers from a script: each query takes the next status
// (the last one repeats); Start and Stop answer as told.
struct Script {
  std::deque<ServiceStatus> queries;
  bool queryFailsAfterScript = false;
  bool startAccepted = false;
  bool stopAccepted = true;
  ServiceStatus afterStop{SERVICE_STOP_PENDING, 0};
  int starts = 0;
  int stops = 0;
  int queriesMade = 0;
};

class ScriptedService : public Service {
 public:
  explicit ScriptedService(Script* script) : m_script(script) {}
  bool QueryStatus(ServiceStatus* status) override {
    ++m_script->queriesMade;
    if (m_script->queries.empty()) return false;
    *status = m_script->queries.front();
    if (m_script->queries.size() > 1) {
      m_script->queries.pop_front();
    } else if (m_script->queryFailsAfterScript) {
      m_script->queries.clear();
    }
    return true;
  }
  bool Start() override {
    ++m_script->starts;
    return m_script->startAccepted;
  }
  bool Stop(ServiceStatus* status) override {
    ++m_script->stops;
    *status = m_script->afterStop;
    return m_script->stopAccepted;
  }

 private:
  Script* m_script;
};

class ScriptedManager : public ServiceManager {
 public:
  explicit ScriptedManager(Script* script) : m_script(script) {}
  std::unique_ptr<Service> OpenService(std::wstring_view name) override {
    if (name != L"svc") return nullptr;
    return std::make_unique<ScriptedService>(m_script);
  }

 private:
  Script* m_script;
};

class ServiceHelperTest : public ::testing::Test {
 protected:
  CServiceHelper Helper() {
    return CServiceHelper([this] { return std::make_unique<ScriptedManager>(&m_script); }, &m_clock);
  }
  Script m_script;
  FakeClock m_clock;
};

TEST_F(ServiceHelperTest, QueryAnswersTheStateOrZero) {
  m_script.queries = {{SERVICE_PAUSED, 0}};
  EXPECT_EQ(Helper().QueryServiceState(L"svc"), SERVICE_PAUSED);
  EXPECT_EQ(Helper().QueryServiceState(L"other"), 0u);
  m_script.queries.clear();
  EXPECT_EQ(Helper().QueryServiceState(L"svc"), 0u);
  CServiceHelper noManager([] { return std::unique_ptr<ServiceManager>(); }, &m_clock);
  EXPECT_EQ(noManager.QueryServiceState(L"svc"), 0u);
  EXPECT_TRUE(m_clock.sleeps.empty());
}

TEST_F(ServiceHelperTest, StartAnswersAtOnceForARunningServiceOrAnAcceptedStart) {
  m_script.queries = {{SERVICE_RUNNING, 0}};
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_EQ(m_script.starts, 0);

  m_script.queries = {{SERVICE_STOPPED, 0}};
  m_script.startAccepted = true;
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_EQ(m_script.starts, 1);
  EXPECT_TRUE(m_clock.sleeps.empty());

  EXPECT_FALSE(Helper().StartServiceAndWait(L"other"));
  m_script.queries.clear();
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
}

TEST_F(ServiceHelperTest, StartWaitsOutAPendingStartAndBoundsItsSleeps) {
  // Pending, then refused starts while the hints vary, then running.
  m_script.queries = {{SERVICE_START_PENDING, 0},     {SERVICE_START_PENDING, 50000}, {SERVICE_STOPPED, 200000},
                     {SERVICE_STOPPED, 3000},        {SERVICE_RUNNING, 0}};
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  // 1000 for the pending state, then a tenth of each hint within 1000..10000.
  EXPECT_EQ(m_clock.sleeps, (std::vector<DWORD>{1000, 5000, 1000, 10000, 1000}));
  EXPECT_EQ(m_script.starts, 2);
}

TEST_F(ServiceHelperTest, StartGivesUpAfterThirtySeconds) {
  m_script.queries = {{SERVICE_STOPPED, 100000}};  // never starts: 10 s a round
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_GT(m_clock.elapsed(), kServiceWaitLimitMs);
  EXPECT_LE(m_clock.elapsed(), kServiceWaitLimitMs + 10000);
  EXPECT_EQ(m_script.starts, 4);

  m_script = Script{};
  m_script.queries = {{SERVICE_START_PENDING, 0}};
  m_script.queryFailsAfterScript = true;
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
}

TEST_F(ServiceHelperTest, StopAnswersAtOnceForAStoppedService) {
  m_script.queries = {{SERVICE_STOPPED, 0}};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(m_script.stops, 0);
  EXPECT_TRUE(m_clock.sleeps.empty());
  EXPECT_FALSE(Helper().StopServiceAndWait(L"other"));
}

TEST_F(ServiceHelperTest, StopWaitsOutAPendingStopWithBoundedSleeps) {
  m_script.queries = {{SERVICE_STOP_PENDING, 500}, {SERVICE_STOP_PENDING, 300000}, {SERVICE_STOPPED, 0}};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(m_clock.sleeps, (std::vector<DWORD>{1000, 10000}));
  EXPECT_EQ(m_script.stops, 0);
}

TEST_F(ServiceHelperTest, StopSleepsTheUnboundedHintAfterTheStopControl) {
  m_script.queries = {{SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 250}, {SERVICE_STOPPED, 0}};
  m_script.afterStop = {SERVICE_STOP_PENDING, 12000};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(m_clock.sleeps, (std::vector<DWORD>{12000, 250}));
  EXPECT_EQ(m_script.stops, 1);

  m_script = Script{};
  m_script.queries = {{SERVICE_RUNNING, 0}};
  m_script.afterStop = {SERVICE_STOPPED, 0};
  m_clock.sleeps.clear();
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_TRUE(m_clock.sleeps.empty());
}

TEST_F(ServiceHelperTest, StopFailsOnARefusedControlOrAfterThirtySeconds) {
  m_script.queries = {{SERVICE_RUNNING, 0}};
  m_script.stopAccepted = false;
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));

  m_script = Script{};
  m_script.queries = {{SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 7000}};
  m_script.afterStop = {SERVICE_STOP_PENDING, 7000};
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_GT(m_clock.elapsed(), kServiceWaitLimitMs);
  EXPECT_LE(m_clock.elapsed(), kServiceWaitLimitMs + 7000);

  m_script = Script{};
  m_script.queries = {{SERVICE_STOP_PENDING, 0}};  // stop pending for ever before any control
  const ULONGLONG before = m_clock.elapsed();
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(m_script.stops, 0);
  EXPECT_GT(m_clock.elapsed() - before, kServiceWaitLimitMs);
}

// The same operations on a real daemon run from a pid file.
class ServiceHelperDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM");
    platform::service::ConfigureService(L"ksdemo", Wide(KS_TEST_DAEMON));
    platform::service::ConfigureService(L"ksstubborn", Wide(KS_TEST_DAEMON), {L"--ignore-term"});
  }
  void TearDown() override {
    for (const char* name : {"ksdemo", "ksstubborn"}) platform::service::KillServiceDaemon(name, KS_TEST_DAEMON);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM");
  }
  static std::wstring Wide(const char* text) { return platform::text::Utf8ToWide(text); }

  FakeClock m_clock = FakeClock::Frozen(2);
  CServiceHelper m_helper{platform::service::OpenServiceManager, &m_clock};
};

TEST_F(ServiceHelperDaemonTest, StartsAndStopsTheDaemon) {
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_TRUE(m_helper.StopServiceAndWait(L"ksdemo"));
  ASSERT_TRUE(m_helper.StartServiceAndWait(L"ksdemo"));
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_RUNNING);
  const std::uint32_t pid = platform::service::PidInPidFile("ksdemo");
  EXPECT_TRUE(m_helper.StartServiceAndWait(L"ksdemo"));
  EXPECT_EQ(platform::service::PidInPidFile("ksdemo"), pid);

  EXPECT_TRUE(m_helper.StopServiceAndWait(L"ksdemo"));
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_EQ(m_helper.QueryServiceState(L"unknown"), 0u);
  EXPECT_FALSE(m_helper.StartServiceAndWait(L"unknown"));
}

TEST_F(ServiceHelperDaemonTest, ADaemonThatWillNotStopIsLeftStopping) {
  ASSERT_TRUE(m_helper.StartServiceAndWait(L"ksstubborn"));
  const std::uint32_t pid = platform::service::PidInPidFile("ksstubborn");
  // Give the daemon the moment it needs to ignore SIGTERM before the stop.
  ASSERT_TRUE(platform::service::WaitUntilTermIgnored(pid));
  FakeClock fast;
  CServiceHelper helper(platform::service::OpenServiceManager, &fast);
  EXPECT_FALSE(helper.StopServiceAndWait(L"ksstubborn"));
  EXPECT_GT(fast.elapsed(), kServiceWaitLimitMs);
  EXPECT_EQ(helper.QueryServiceState(L"ksstubborn"), SERVICE_STOP_PENDING);
}

}  // namespace
}  // namespace common::system
