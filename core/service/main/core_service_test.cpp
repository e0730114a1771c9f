#include "core/service/main/core_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/session/session_manager.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_client.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

namespace fs = std::filesystem;

// The module service as a test drives it: the dispatcher runs the service
// main on a thread, and the test delivers controls through the handler the
// service registered.
class FakeQmxControl final : public platform::qmx::IQmxControl {
 public:
  HRESULT GetServiceManager(platform::qmx::IQmxServiceManager** manager) override {
    *manager = nullptr;
    return E_NOTIMPL;
  }
  ULONG Release() override { return --references; }

  BOOL RunServiceDispatcher(const platform::qmx::QmxServiceTableEntry* table, DWORD count,
                            const wchar_t* name) override {
    dispatcherName = name;
    tableCount = count;
    if (failWith != 0) {
      lastError = failWith;
      return FALSE;
    }
    std::thread main([&] {
      std::wstring argument = table[0].serviceName;
      wchar_t* arguments[] = {argument.data()};
      table[0].serviceMain(1, arguments);
    });
    main.join();
    return TRUE;
  }
  HRESULT RegisterServiceHandler(const wchar_t*, platform::qmx::QmxServiceHandler function, void* ctx) override {
    handler = function;
    context = ctx;
    return S_OK;
  }
  HRESULT SetServiceState(const wchar_t* name, DWORD state) override {
    std::lock_guard guard(mutex);
    EXPECT_STREQ(name, kCoreServiceName);
    states.push_back(state);
    return S_OK;
  }
  DWORD GetLastError() override { return lastError; }

  std::vector<DWORD> States() {
    std::lock_guard guard(mutex);
    return states;
  }
  void WaitForRunning() {
    EXPECT_TRUE(testkit::WaitUntil([&] { return !States().empty(); })) << "the service reported no state";
  }
  DWORD Control(DWORD control, DWORD eventType = 0, void* data = nullptr) {
    return handler(control, eventType, data, context);
  }

  std::atomic<int> references{1};
  DWORD failWith = 0;
  DWORD lastError = 0;
  std::wstring dispatcherName;
  DWORD tableCount = 0;
  std::atomic<platform::qmx::QmxServiceHandler> handler{nullptr};
  void* context = nullptr;
  std::mutex mutex;
  std::vector<DWORD> states;
};

std::vector<std::string> LogLines() {
  std::ifstream in(CoreDebugLogPath(platform::folders::CurrentUid()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find(" -- Status: ");
    const std::size_t end = line.rfind(" PROCESS_ID(");
    if (start != std::string::npos && end != std::string::npos) lines.push_back(line.substr(start + 12, end - start - 12));
  }
  return lines;
}

// Position of the first line beginning with `text` at or after `from`; -1
// when none.
int Find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].rfind(text, 0) == 0) return i;
  }
  return -1;
}

// Waits until the core has started and waits for its controls.
void WaitForStarted() {
  EXPECT_TRUE(testkit::WaitUntil([] { return Find(LogLines(), "BkwCore - ServiceMain Wait for Event") >= 0; }))
      << "the core never came to wait for its controls";
}

class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(CoreDebugLogPath(platform::folders::CurrentUid()));
    fs::create_directories(CoreDebugLogPath(platform::folders::CurrentUid()).parent_path());
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 1);
  }
  void TearDown() override { WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0); }

  // Runs the service, sends `controls` once it runs, and returns the exit
  // code; the last control must end it.
  int RunWith(FakeQmxControl& control, const std::vector<DWORD>& controls, std::vector<DWORD>* results = nullptr) {
    std::thread controller([&] {
      control.WaitForRunning();
      // With logging on, the controls come once the core has started.
      if (IsCoreLogLevelSet()) {
        WaitForStarted();
      }
      for (const DWORD code : controls) {
        const DWORD result = control.Control(code);
        if (results) results->push_back(result);
      }
    });
    const int code = RunCoreService(&control);
    controller.join();
    return code;
  }
};

TEST_F(CoreServiceTest, StopReportsPendingThenStoppedAndStopsTheCoreInOrder) {
  FakeQmxControl control;
  std::vector<DWORD> results;
  EXPECT_EQ(RunWith(control, {SERVICE_CONTROL_STOP}, &results), 0);
  EXPECT_EQ(control.dispatcherName, kCoreServiceName);
  EXPECT_EQ(control.tableCount, 1u);
  EXPECT_EQ(results, std::vector<DWORD>{ERROR_SUCCESS});
  // Running; the handler's pending and stopped; the service main's stopped.
  EXPECT_EQ(control.States(),
            (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED, SERVICE_STOPPED}));
  EXPECT_EQ(control.references, 0) << "the control object is released once";

  const auto lines = LogLines();
  const int banner = Find(lines, std::string(45, '*'));
  const int pipeStart = Find(lines, "CServiceInterface::Start: Starting service Interface", banner);
  const int pluginStart = Find(lines, "CPyrolithPlugin::Start()", pipeStart);
  const int apStart = Find(lines, "CAccessProtection::StartAccessProtection: access protection is not available",
                           pluginStart);
  const int wait = Find(lines, "BkwCore - ServiceMain Wait for Event", apStart);
  const int stopControl = Find(lines, "SERVICE_CONTROL_STOP : SetEvent(g_hServiceCtrlEvent) Error code - 0", wait);
  const int signalled = Find(lines, "BkwCore - Event signalled", wait);
  const int stopping = Find(lines, "BkwCore - calling bkwCore.Stop()", signalled);
  const int apStop =
      Find(lines, "CAccessProtection::StopAccessProtection: access protection is not available", stopping);
  const int pipeStop = Find(lines, "CServiceInterface::Stop: Stopping service Interface", apStop);
  const int pluginStop = Find(lines, "CPyrolithPlugin::Stop()", pipeStop);
  const int farewell = Find(lines, "BkwCore - core service stopped", pluginStop);
  EXPECT_EQ(banner, 0);
  for (const int at : {pipeStart, pluginStart, apStart, wait, stopControl, signalled, stopping, apStop, pipeStop,
                       pluginStop, farewell}) {
    EXPECT_GT(at, 0) << testing::PrintToString(lines);
  }
}

// While the service runs its request pipe answers; once it has stopped the
// pipe is gone.
TEST_F(CoreServiceTest, TheRequestPipeServesWhileTheServiceRuns) {
  FakeQmxControl control;
  std::wstring whileRunning;
  std::thread controller([&] {
    control.WaitForRunning();
    WaitForStarted();
    platform::pipe::TransactPipeText(L"BKWCore_Filter", L"<content-filter command=\"NoSuchCommand\"/>", whileRunning);
    control.Control(SERVICE_CONTROL_STOP);
  });
  EXPECT_EQ(RunCoreService(&control), 0);
  controller.join();
  EXPECT_EQ(whileRunning, L"FAIL");
  std::wstring afterwards;
  platform::pipe::TransactOptions once;
  once.waitMs = 0;
  EXPECT_EQ(platform::pipe::TransactPipeText(L"BKWCore_Filter", L"<x/>", afterwards, once),
            platform::pipe::PipeResult::NoServer);
}

TEST_F(CoreServiceTest, ShutdownReportsItsTwoStatesThenTheServiceMainStops) {
  FakeQmxControl control;
  EXPECT_EQ(RunWith(control, {SERVICE_CONTROL_SHUTDOWN}), 0);
  EXPECT_EQ(control.States(), (std::vector<DWORD>{SERVICE_RUNNING, 4096, 4097, SERVICE_STOPPED}));
}

TEST_F(CoreServiceTest, OtherControlsAnswerAsThePlatformExpects) {
  FakeQmxControl control;
  std::vector<DWORD> results;
  EXPECT_EQ(RunWith(control, {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE, 6,
                              SERVICE_CONTROL_STOP},
                    &results),
            0);
  EXPECT_EQ(results, (std::vector<DWORD>{ERROR_CALL_NOT_IMPLEMENTED, ERROR_CALL_NOT_IMPLEMENTED, ERROR_SUCCESS,
                                         ERROR_CALL_NOT_IMPLEMENTED, ERROR_SUCCESS}));
  // Pause and continue report their state; interrogate and 6 report none.
  EXPECT_EQ(control.States(), (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_PAUSED, SERVICE_RUNNING,
                                                  SERVICE_STOP_PENDING, SERVICE_STOPPED, SERVICE_STOPPED}));
}

TEST_F(CoreServiceTest, SessionChangesOfOtherTypesOnlyLogTheControl) {
  FakeQmxControl control;
  WTSSESSION_NOTIFICATION note{sizeof note, 42};
  std::vector<std::pair<DWORD, DWORD>> sent = {{3, ERROR_SUCCESS}, {WTS_SESSION_LOGON, ERROR_SUCCESS}};
  std::thread controller([&] {
    control.WaitForRunning();
    WaitForStarted();
    for (const auto& [type, result] : sent) {
      EXPECT_EQ(control.Control(SERVICE_CONTROL_SESSIONCHANGE, type, &note), result);
    }
    control.Control(SERVICE_CONTROL_STOP);
  });
  EXPECT_EQ(RunCoreService(&control), 0);
  controller.join();
  // Other threads log too; only the handler's own lines count here.
  std::vector<std::string> handlerLines;
  for (const auto& line : LogLines()) {
    if (line.rfind("SERVICE_CONTROL_SESSIONCHANGE", 0) == 0 || line.rfind("WTS_SESSION_", 0) == 0) {
      handlerLines.push_back(line);
    }
  }
  EXPECT_EQ(handlerLines, (std::vector<std::string>{"SERVICE_CONTROL_SESSIONCHANGE", "SERVICE_CONTROL_SESSIONCHANGE",
                                                    "WTS_SESSION_LOGON"}));
}

TEST_F(CoreServiceTest, ALogonDuringOrAfterTheStopMakesNoNewSessions) {
  FakeQmxControl control;
  EXPECT_EQ(RunWith(control, {SERVICE_CONTROL_STOP}), 0);
  WTSSESSION_NOTIFICATION note{sizeof note, 7};
  HandleSessionChange(WTS_SESSION_LOGON, &note);
  EXPECT_EQ(CSessionManager::Current(), nullptr) << "a session manager was made after the stop";
  // Nor a debug log that nothing would close.
  EXPECT_EQ(CCoreDebugLog::Current(), nullptr);
  const auto lines = LogLines();
  EXPECT_EQ(Find(lines, "WTS_SESSION_LOGON"), -1);
  EXPECT_EQ(Find(lines, "Windows Session Changing"), -1);
}

TEST_F(CoreServiceTest, WithoutLogLevelNoLogFileAppears) {
  WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0);
  FakeQmxControl control;
  EXPECT_EQ(RunWith(control, {SERVICE_CONTROL_STOP}), 0);
  EXPECT_FALSE(fs::exists(CoreDebugLogPath(platform::folders::CurrentUid())));
}

TEST_F(CoreServiceTest, DispatcherFailureGivesItsErrorAsTheExitCode) {
  FakeQmxControl control;
  control.failWith = ERROR_SERVICE_NOT_IN_EXE;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCoreService(&control), static_cast<int>(ERROR_SERVICE_NOT_IN_EXE));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NrvBkwCore - StartServiceCtrlDispatcher failed. GetLastError=1083\n");
  EXPECT_EQ(control.references, 0);
  EXPECT_TRUE(control.States().empty());
}

TEST_F(CoreServiceTest, WithoutTheModuleServiceTheProgramEndsWithOne) {
  // No install folder and no library beside the test program.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CoreServiceProcessMain(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NrvBkwCore - Error Creating MQmxControl\n");
}

}  // namespace
}  // namespace core::service
