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
    clock.realSleepMs_ = realSleepMs;
    return clock;
  }
  ULONGLONG NowMs() override { return now_; }
  void SleepMs(DWORD ms) override {
    sleeps.push_back(ms);
    if (realSleepMs_ == 0) now_ += ms;
    if (realSleepMs_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(realSleepMs_));
  }
  ULONGLONG elapsed() const { return now_ - kStart; }

  std::vector<DWORD> sleeps;

 private:
  static constexpr ULONGLONG kStart = 5'000'000;
  ULONGLONG now_ = kStart;
  DWORD realSleepMs_ = 0;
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
  explicit ScriptedService(Script* script) : script_(script) {}
  bool QueryStatus(ServiceStatus* status) override {
    ++script_->queriesMade;
    if (script_->queries.empty()) return false;
    *status = script_->queries.front();
    if (script_->queries.size() > 1) {
      script_->queries.pop_front();
    } else if (script_->queryFailsAfterScript) {
      script_->queries.clear();
    }
    return true;
  }
  bool Start() override {
    ++script_->starts;
    return script_->startAccepted;
  }
  bool Stop(ServiceStatus* status) override {
    ++script_->stops;
    *status = script_->afterStop;
    return script_->stopAccepted;
  }

 private:
  Script* script_;
};

class ScriptedManager : public ServiceManager {
 public:
  explicit ScriptedManager(Script* script) : script_(script) {}
  std::unique_ptr<Service> OpenService(std::wstring_view name) override {
    if (name != L"svc") return nullptr;
    return std::make_unique<ScriptedService>(script_);
  }

 private:
  Script* script_;
};

class ServiceHelperTest : public ::testing::Test {
 protected:
  CServiceHelper Helper() {
    return CServiceHelper([this] { return std::make_unique<ScriptedManager>(&script_); }, &clock_);
  }
  Script script_;
  FakeClock clock_;
};

TEST_F(ServiceHelperTest, QueryAnswersTheStateOrZero) {
  script_.queries = {{SERVICE_PAUSED, 0}};
  EXPECT_EQ(Helper().QueryServiceState(L"svc"), SERVICE_PAUSED);
  EXPECT_EQ(Helper().QueryServiceState(L"other"), 0u);
  script_.queries.clear();
  EXPECT_EQ(Helper().QueryServiceState(L"svc"), 0u);
  CServiceHelper noManager([] { return std::unique_ptr<ServiceManager>(); }, &clock_);
  EXPECT_EQ(noManager.QueryServiceState(L"svc"), 0u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(ServiceHelperTest, StartAnswersAtOnceForARunningServiceOrAnAcceptedStart) {
  script_.queries = {{SERVICE_RUNNING, 0}};
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_EQ(script_.starts, 0);

  script_.queries = {{SERVICE_STOPPED, 0}};
  script_.startAccepted = true;
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_EQ(script_.starts, 1);
  EXPECT_TRUE(clock_.sleeps.empty());

  EXPECT_FALSE(Helper().StartServiceAndWait(L"other"));
  script_.queries.clear();
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
}

TEST_F(ServiceHelperTest, StartWaitsOutAPendingStartAndBoundsItsSleeps) {
  // Pending, then refused starts while the hints vary, then running.
  script_.queries = {{SERVICE_START_PENDING, 0},     {SERVICE_START_PENDING, 50000}, {SERVICE_STOPPED, 200000},
                     {SERVICE_STOPPED, 3000},        {SERVICE_RUNNING, 0}};
  EXPECT_TRUE(Helper().StartServiceAndWait(L"svc"));
  // 1000 for the pending state, then a tenth of each hint within 1000..10000.
  EXPECT_EQ(clock_.sleeps, (std::vector<DWORD>{1000, 5000, 1000, 10000, 1000}));
  EXPECT_EQ(script_.starts, 2);
}

TEST_F(ServiceHelperTest, StartGivesUpAfterThirtySeconds) {
  script_.queries = {{SERVICE_STOPPED, 100000}};  // never starts: 10 s a round
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
  EXPECT_GT(clock_.elapsed(), kServiceWaitLimitMs);
  EXPECT_LE(clock_.elapsed(), kServiceWaitLimitMs + 10000);
  EXPECT_EQ(script_.starts, 4);

  script_ = Script{};
  script_.queries = {{SERVICE_START_PENDING, 0}};
  script_.queryFailsAfterScript = true;
  EXPECT_FALSE(Helper().StartServiceAndWait(L"svc"));
}

TEST_F(ServiceHelperTest, StopAnswersAtOnceForAStoppedService) {
  script_.queries = {{SERVICE_STOPPED, 0}};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(script_.stops, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_FALSE(Helper().StopServiceAndWait(L"other"));
}

TEST_F(ServiceHelperTest, StopWaitsOutAPendingStopWithBoundedSleeps) {
  script_.queries = {{SERVICE_STOP_PENDING, 500}, {SERVICE_STOP_PENDING, 300000}, {SERVICE_STOPPED, 0}};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(clock_.sleeps, (std::vector<DWORD>{1000, 10000}));
  EXPECT_EQ(script_.stops, 0);
}

TEST_F(ServiceHelperTest, StopSleepsTheUnboundedHintAfterTheStopControl) {
  script_.queries = {{SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 250}, {SERVICE_STOPPED, 0}};
  script_.afterStop = {SERVICE_STOP_PENDING, 12000};
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(clock_.sleeps, (std::vector<DWORD>{12000, 250}));
  EXPECT_EQ(script_.stops, 1);

  script_ = Script{};
  script_.queries = {{SERVICE_RUNNING, 0}};
  script_.afterStop = {SERVICE_STOPPED, 0};
  clock_.sleeps.clear();
  EXPECT_TRUE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(ServiceHelperTest, StopFailsOnARefusedControlOrAfterThirtySeconds) {
  script_.queries = {{SERVICE_RUNNING, 0}};
  script_.stopAccepted = false;
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));

  script_ = Script{};
  script_.queries = {{SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 7000}};
  script_.afterStop = {SERVICE_STOP_PENDING, 7000};
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_GT(clock_.elapsed(), kServiceWaitLimitMs);
  EXPECT_LE(clock_.elapsed(), kServiceWaitLimitMs + 7000);

  script_ = Script{};
  script_.queries = {{SERVICE_STOP_PENDING, 0}};  // stop pending for ever before any control
  const ULONGLONG before = clock_.elapsed();
  EXPECT_FALSE(Helper().StopServiceAndWait(L"svc"));
  EXPECT_EQ(script_.stops, 0);
  EXPECT_GT(clock_.elapsed() - before, kServiceWaitLimitMs);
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

  FakeClock clock_ = FakeClock::Frozen(2);
  CServiceHelper helper_{platform::service::OpenServiceManager, &clock_};
};

TEST_F(ServiceHelperDaemonTest, StartsAndStopsTheDaemon) {
  EXPECT_EQ(helper_.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_TRUE(helper_.StopServiceAndWait(L"ksdemo"));
  ASSERT_TRUE(helper_.StartServiceAndWait(L"ksdemo"));
  EXPECT_EQ(helper_.QueryServiceState(L"ksdemo"), SERVICE_RUNNING);
  const std::uint32_t pid = platform::service::PidInPidFile("ksdemo");
  EXPECT_TRUE(helper_.StartServiceAndWait(L"ksdemo"));
  EXPECT_EQ(platform::service::PidInPidFile("ksdemo"), pid);

  EXPECT_TRUE(helper_.StopServiceAndWait(L"ksdemo"));
  EXPECT_EQ(helper_.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_EQ(helper_.QueryServiceState(L"unknown"), 0u);
  EXPECT_FALSE(helper_.StartServiceAndWait(L"unknown"));
}

TEST_F(ServiceHelperDaemonTest, ADaemonThatWillNotStopIsLeftStopping) {
  ASSERT_TRUE(helper_.StartServiceAndWait(L"ksstubborn"));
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
