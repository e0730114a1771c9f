#include "core/service/access/access_protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/service/access/testing/access_test_support.h"
#include "core/service/access/logon_session_check.h"
#include "core/service/access/protection_policy.h"
#include "core/service/helpers/core_registry.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/thread/current_thread.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using testing::FakePlatform;
using testing::ReadTranscript;
using testing::Slice;
using testing::Starting;
using Lines = std::vector<std::wstring>;

// The log lines, "S " for status and "E " for error lines.
struct LogLines {
  std::mutex lock;
  Lines lines;
  AccessProtectionLog Make() {
    AccessProtectionLog log;
    log.status = [this](std::wstring_view text) { Add(L"S " + std::wstring(text)); };
    log.error = [this](std::wstring_view text, DWORD code) {
      Add(L"E " + std::wstring(text) + L" " + std::to_wstring(code));
    };
    return log;
  }
  void Add(std::wstring line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
  }
  Lines Get() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
  std::size_t Count(const std::wstring& line) {
    const Lines all = Get();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
};

const std::wstring kControlLine = L"factory CreateControl {5568F590-AF04-4860-AEB2-9898A607F096} \"ksd\"";

Lines ReleaseKvgCalls() {
  return {kControlLine,
          L"factory Release",
          L"control DeleteRuleFromPolicy {DE372068-5A68-49A9-B23E-D171217C47B2} {B051D086-8994-4D3D-887A-7DCC0425FBBD}",
          L"control DeleteRuleFromPolicy {DE372068-5A68-49A9-B23E-D171217C47B2} {887CF67E-F67E-887C-A2DC-B9A9A2DCB9A9}",
          L"control DeleteRuleFromPolicy {DE372068-5A68-49A9-B23E-D171217C47B2} {87652B02-2B02-8765-A2DC-B9A9A2DCB9A9}",
          L"control DeleteRuleFromPolicy {DE372068-5A68-49A9-B23E-D171217C47B2} {6B3F1C52-0E7A-4D19-9C4B-2F5A8E1D7C30}",
          L"control DeletePolicy {DE372068-5A68-49A9-B23E-D171217C47B2} 0",
          L"control Release"};
}

TEST(AccessProtectionTest, StartGivesTheEngineThePolicyOfTheHandWrittenTranscript) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  EXPECT_TRUE(protection.StartAccessProtection());
  const Lines policy = Slice(fake.transcript->Lines(), kControlLine, L"control Release");
  EXPECT_EQ(policy, ReadTranscript(KS_ACCESS_TESTDATA "/protection_policy.transcript"));
  EXPECT_EQ(log.Count(L"S Inside flag condition"), 1u);
  EXPECT_EQ(log.Count(L"S AP driver found. Granite version 4.2.1"), 1u);

  fake.transcript->Clear();
  protection.StopAccessProtection();
  EXPECT_FALSE(protection.IsRunning());
  EXPECT_EQ(Slice(fake.transcript->Lines(), kControlLine, L"control Release"), ReleaseKvgCalls());
}

TEST(AccessProtectionTest, MissingFilterLibraryLogsTwiceAddsNoRuleButStillWatches) {
  FakePlatform fake;
  fake.filterPresent = false;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  EXPECT_FALSE(protection.StartAccessProtection());
  EXPECT_EQ(log.Count(L"S Error loading AP driver."), 1u);
  EXPECT_EQ(log.Count(L"E Error loading AP driver. 2"), 1u);
  EXPECT_EQ(log.Count(L"S End of AccessProtection Start call"), 1u);
  EXPECT_TRUE(Starting(fake.transcript->Lines(), L"rule SetName \"rule ").empty());
  EXPECT_TRUE(Slice(fake.transcript->Lines(), kControlLine, L"control Release").empty());
  EXPECT_TRUE(protection.WaitForWatcherArms(1, 60000));
}

TEST(AccessProtectionTest, EngineFailuresAreLoggedAndTheStartStillSucceedsWithoutAPolicy) {
  struct Case {
    std::wstring failure;
    HRESULT result;
    std::wstring logged;
  };
  const Case cases[] = {
      {L"factory CreateControl", 5, L"S Error creating events for KvgControlCreate."},
      {L"control GetPolicyBuilder", 7, L"S Error creating events for GetPolicyBuilder."},
      {L"control GetRuleBuilder null", 0, L"S Error creating events for GetRuleBuilder1."},
      {L"control GetMatchObjectBuilder", 9, L"S Error creating events for GetMatchObjectBuilder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failure.begin(), c.failure.end()));
    FakePlatform fake;
    (*fake.failures)[c.failure] = c.result;
    LogLines log;
    CAccessProtection protection(fake.Make(), log.Make());
    EXPECT_TRUE(protection.StartAccessProtection());
    EXPECT_EQ(log.Count(c.logged), 1u);
    EXPECT_EQ(log.Count(L"S End of InitAp function"), 0u);
    const Lines calls = Slice(fake.transcript->Lines(), kControlLine, L"control Release");
    EXPECT_TRUE(Starting(calls, L"control AddPolicy").empty());
  }
}

TEST(AccessProtectionTest, SecondStartStopsFirstThenAddsThePolicyAgain) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  ASSERT_TRUE(protection.StartAccessProtection());
  platform::ThreadHandle firstWatcher = protection.WatcherThread();
  fake.transcript->Clear();
  ASSERT_TRUE(protection.StartAccessProtection());
  EXPECT_EQ(log.Count(L"S Stopping AccessProtection Service"), 1u);
  // The old watcher is gone before the new record exists.
  EXPECT_FALSE(platform::IsThreadRunning(firstWatcher));
  const Lines lines = fake.transcript->Lines();
  const Lines deletions = Starting(lines, L"control Delete");
  ASSERT_GE(deletions.size(), 4u);
  EXPECT_EQ(Starting(lines, L"control AddPolicy").size(), 2u);  // the lockdown exception's and "policy 1"
  const auto firstDelete = std::find(lines.begin(), lines.end(), ReleaseKvgCalls()[2]);
  const auto add = std::find(lines.begin(), lines.end(), L"policy SetName \"policy 1\"");
  EXPECT_LT(firstDelete, add);
}

TEST(AccessProtectionTest, ReleaseFailuresAreLoggedAndTheOtherDeletionsStillRun) {
  FakePlatform fake;
  (*fake.failures)[L"control DeleteRuleFromPolicy"] = E_FAIL;
  (*fake.failures)[L"control DeletePolicy"] = E_FAIL;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  protection.ReleaseKVG();
  for (const wchar_t* line : {L"S pControl->DeleteRuleFromPolicy() - releGUID failed",
                              L"S pControl->DeleteRuleFromPolicy() - releGUID1 failed",
                              L"S pControl->DeleteRuleFromPolicy() - releGUID2 failed",
                              L"S pControl->DeleteRuleFromPolicy() - releGUID3 failed",
                              L"S pControl->DeletePolicy() - failed"}) {
    EXPECT_EQ(log.Count(line), 1u) << std::string(line, line + std::wcslen(line));
  }
  FakePlatform missing;
  missing.engineLibraryPresent = false;
  CAccessProtection without(missing.Make(), log.Make());
  without.ReleaseKVG();
  EXPECT_EQ(log.Count(L"S CAccessProtection::ReleaseKVG() - pControl = NULL"), 1u);
}

TEST(AccessProtectionTest, StartSwitchesTheLockdownOnThroughAnException) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  DeleteRegistryValue(kLockDownKey, kLockDownValue);
  protection.StartAccessProtection();
  EXPECT_EQ(ReadRegistryDWORD(kLockDownKey, kLockDownValue, 0), 1u);
  const Lines lines = fake.transcript->Lines();
  EXPECT_EQ(Starting(lines, L"rule SetName \"al exception rule").size(), 1u);
  EXPECT_EQ(Starting(lines, L"device control").size(), 4u);  // one opening and one closing per handle
  protection.StopAccessProtection();
  // Stopping leaves the value as it is.
  EXPECT_EQ(ReadRegistryDWORD(kLockDownKey, kLockDownValue, 0), 1u);
}

TEST(AccessProtectionTest, WatcherRearmsOnEachChangeAndStopJoinsIt) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  protection.StartAccessProtection();
  ASSERT_TRUE(protection.WaitForWatcherArms(1, 60000));
  for (int change = 1; change <= 2; ++change) {
    WriteRegistryDWORD(std::wstring(kLockDownKey) + L"\\Sub", L"Change", static_cast<DWORD>(change));
    EXPECT_TRUE(protection.WaitForWatcherArms(1 + change, 60000)) << change;
  }
  platform::ThreadHandle watcher = protection.WatcherThread();
  // The watcher waits with no time-out, so only the stop's event can end it:
  // a stop that returns has woken it. One that does not return is reported
  // here, before the suite's limit ends the program without a word.
  std::promise<void> stopped;
  std::thread stopper([&] {
    protection.StopAccessProtection();
    stopped.set_value();
  });
  if (stopped.get_future().wait_for(testkit::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not wake the watcher";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_FALSE(platform::IsThreadRunning(watcher));
  EXPECT_EQ(log.Count(L"S After while loop"), 1u);
  EXPECT_EQ(log.Count(L"S Error creating setting notification for LockDown key."), 0u);
}

TEST(AccessProtectionTest, StartsAndStopsFromTwoThreadsNeverOutliveTheirWatcher) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  auto churn = [&] {
    for (int i = 0; i < 10; ++i) {
      protection.StartAccessProtection();
      protection.StopAccessProtection();
    }
  };
  std::thread service(churn);
  std::thread requests(churn);
  service.join();
  requests.join();
  EXPECT_FALSE(protection.IsRunning());
  EXPECT_EQ(protection.WatcherThread(), nullptr);
  EXPECT_EQ(log.Count(L"S After while loop"), log.Count(L"S Before While loop"));
}

TEST(AccessProtectionTest, StopWithoutProtectionDoesNothing) {
  FakePlatform fake;
  LogLines log;
  CAccessProtection protection(fake.Make(), log.Make());
  protection.StopAccessProtection();
  EXPECT_TRUE(fake.transcript->Lines().empty());
  EXPECT_TRUE(log.Get().empty());
}

TEST(AccessProtectionTest, ReporterNamesItsNumbersAndCutsLongReports) {
  struct Case {
    DWORD reportType, accessType, enforced;
    const wchar_t* expectedHead;
  };
  const Case cases[] = {
      {2, 5, 1, L"[AP]\nReportType=File\nAccessType=Write\nEnforced=Yes\n"},
      {9, 0, 2, L"[AP]\nReportType=?\nAccessType=?\nEnforced=No\n"},
      {5, 7, 3, L"[AP]\nReportType=ProtectProcess\nAccessType=Delete\nEnforced=Yes\n"},
  };
  for (const Case& c : cases) {
    NrvApfa::ApFiltEvent event;
    event.reportType = c.reportType;
    event.accessType = c.accessType;
    event.enforced = c.enforced;
    event.objectName = L"C:\\ProgramData\\Brackwater\\user.prefs";
    const std::wstring text = FormatAccessReport(event);
    EXPECT_TRUE(text.starts_with(c.expectedHead)) << c.reportType;
    EXPECT_NE(text.find(L"ObjectName=C:\\ProgramData\\Brackwater\\user.prefs\n"), std::wstring::npos);
  }
  const std::wstring longName(2000, L'x');
  NrvApfa::ApFiltEvent event;
  event.processCommandLine = longName.c_str();
  EXPECT_EQ(FormatAccessReport(event).size(), kReportMaxChars);

  Lines reported;
  bool loggingOn = false;
  Reporter reporter([&](std::wstring_view text) { reported.emplace_back(text); }, [&] { return loggingOn; });
  reporter.Report(event);
  EXPECT_TRUE(reported.empty());
  loggingOn = true;
  reporter.Report(event);
  EXPECT_EQ(reported.size(), 1u);
}

TEST(AccessProtectionTest, OnlyAPeerInItsOwnLogonSessionMayStopProtection) {
  // No login records under the test's root: no process owns a logon session.
  EXPECT_FALSE(PeerOwnsLogonSession(platform::folders::CurrentUid(), platform::GetCurrentProcessId()));
  EXPECT_FALSE(PeerOwnsLogonSession(platform::folders::CurrentUid() + 1, platform::GetCurrentProcessId()));
  EXPECT_FALSE(PeerOwnsLogonSession(0, 0));
}

}  // namespace
}  // namespace core::service
