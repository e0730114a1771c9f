#include "platform/service/service_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/testing/fake_proc.h"
#include "platform/session/login_records.h"
#include "platform/session/session_source.h"
#include "platform/sync/event.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace platform::service {
namespace {

// What the test service saw; the dispatcher takes plain functions, so the
// service keeps its state in one place for the test to read.
struct Seen {
  std::mutex mutex;
  std::vector<std::wstring> log;
  std::thread::id handlerThread;
  std::thread::id mainThread;
  void Add(std::wstring line) {
    std::lock_guard guard(mutex);
    log.push_back(std::move(line));
  }
};

Seen* g_seen = nullptr;
platform::Event* g_stop = nullptr;

DWORD Handler(DWORD control, DWORD eventType, void* eventData, void*) {
  g_seen->handlerThread = std::this_thread::get_id();
  std::wstring line = L"control " + std::to_wstring(control);
  if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    const auto* note = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
    line += L" type " + std::to_wstring(eventType) + L" session " + std::to_wstring(note->dwSessionId);
  }
  g_seen->Add(line);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // As the core's handler does: report stopped at once, before the main
    // function has stopped anything.
    ServiceDispatcher::Instance().ReportState(L"svc", SERVICE_STOPPED);
    g_stop->Set();
  }
  return control == SERVICE_CONTROL_STOP ? ERROR_SUCCESS : ERROR_CALL_NOT_IMPLEMENTED;
}

void Main(DWORD count, wchar_t** arguments) {
  g_seen->mainThread = std::this_thread::get_id();
  g_seen->Add(L"main " + std::to_wstring(count) + L" " + arguments[0]);
  auto& dispatcher = ServiceDispatcher::Instance();
  dispatcher.RegisterHandler(L"svc", &Handler, nullptr);
  dispatcher.ReportState(L"svc", SERVICE_RUNNING);
  g_stop->Wait(INFINITE);
  // Stopping takes a while after the handler reported "stopped"; the
  // dispatcher must still wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_seen->Add(L"main stopped");
}

// Waits until the service has reported that it runs; false (after the
// wait's bound) when it never did.
bool Running(ServiceDispatcher& dispatcher) {
  return testkit::WaitUntil([&] { return dispatcher.CurrentState() == SERVICE_RUNNING; });
}

class ServiceDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &m_seen;
    g_stop = &m_stop;
  }
  void TearDown() override {
    g_seen = nullptr;
    g_stop = nullptr;
  }
  Seen m_seen;
  platform::Event m_stop;
};

TEST_F(ServiceDispatcherTest, DeliversControlsOnItsOwnThreadAndReturnsAfterMainEnds) {
  auto& dispatcher = ServiceDispatcher::Instance();
  std::thread controller([&] {
    EXPECT_TRUE(Running(dispatcher));
    EXPECT_TRUE(dispatcher.PostControl(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, 7));
    EXPECT_TRUE(dispatcher.PostControl(6));
    EXPECT_TRUE(dispatcher.PostControl(SERVICE_CONTROL_STOP));
  });
  DWORD error = 99;
  EXPECT_TRUE(dispatcher.Run(L"svc", &Main, &error));
  controller.join();
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(m_seen.handlerThread, std::this_thread::get_id());
  EXPECT_NE(m_seen.mainThread, std::this_thread::get_id());
  const std::vector<std::wstring> expected = {L"main 1 svc", L"control 14 type 5 session 7", L"control 6", L"control 1",
                                              L"main stopped"};
  EXPECT_EQ(m_seen.log, expected);
  EXPECT_EQ(dispatcher.CurrentState(), SERVICE_STOPPED);
  // Outside a run nothing is accepted.
  EXPECT_FALSE(dispatcher.PostControl(SERVICE_CONTROL_STOP));
  EXPECT_FALSE(dispatcher.ReportState(L"svc", SERVICE_RUNNING));
  EXPECT_FALSE(dispatcher.RegisterHandler(L"svc", &Handler, nullptr));
}

TEST_F(ServiceDispatcherTest, RefusesBadArgumentsAndASecondRun) {
  auto& dispatcher = ServiceDispatcher::Instance();
  DWORD error = 0;
  EXPECT_FALSE(dispatcher.Run(L"", &Main, &error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(dispatcher.Run(L"svc", nullptr, &error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);

  std::thread controller([&] {
    EXPECT_TRUE(Running(dispatcher));
    DWORD second = 0;
    EXPECT_FALSE(dispatcher.Run(L"svc", &Main, &second));
    EXPECT_EQ(second, ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(dispatcher.ReportState(L"other", SERVICE_RUNNING));
    dispatcher.PostControl(SERVICE_CONTROL_STOP);
  });
  EXPECT_TRUE(dispatcher.Run(L"svc", &Main, &error));
  controller.join();
}

// A logon reaches the handler as a session change with the logon session's
// number, once the handler is registered.
TEST_F(ServiceDispatcherTest, LogonsBecomeSessionChangeControls) {
  using namespace platform::session;
  SetSessionSourceForTesting(SessionSource::kLoginRecords);
  platform::process::FakeProc proc(testkit::MakeTempDir("proc"));
  auto login = platform::process::MakeFakeProcess(30, "/bin/login", "login");
  login.auditSession = 9;
  login.uid = 41003;
  proc.Add(login);
  std::filesystem::remove_all(LoginRecordsFile().parent_path());

  auto& dispatcher = ServiceDispatcher::Instance();
  dispatcher.SetSessionPollMs(50);
  std::thread controller([&] {
    EXPECT_TRUE(Running(dispatcher));
    ASSERT_TRUE(WriteLoginRecords(LoginRecordsFile(), {{"carol-x", "tty3", 30}}));
    EXPECT_TRUE(testkit::WaitUntil([&] {
      std::lock_guard guard(m_seen.mutex);
      return m_seen.log.size() >= 2;
    })) << "no session change came";
    dispatcher.PostControl(SERVICE_CONTROL_STOP);
  });
  DWORD error = 0;
  EXPECT_TRUE(dispatcher.Run(L"svc", &Main, &error));
  controller.join();
  dispatcher.SetSessionPollMs(0);
  SetSessionSourceForTesting(SessionSource::kAutomatic);
  ASSERT_GE(m_seen.log.size(), 2u);
  EXPECT_EQ(m_seen.log[1], L"control 14 type 5 session 9");
}

// SIGTERM stops the service and SIGPWR shuts it down; run in a child so a
// signal that went astray cannot end the test program.
TEST_F(ServiceDispatcherTest, SignalsBecomeStopAndShutdown) {
  for (const int signal : {SIGTERM, SIGPWR}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto& dispatcher = ServiceDispatcher::Instance();
      std::thread sender([&] {
        // Threads started before Run must block the signals themselves.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // The child's exit code is its report, so the outcome of this wait
        // shows there: the signal then finds no running service.
        Running(dispatcher);
        kill(getpid(), signal);
      });
      DWORD error = 0;
      const bool ran = dispatcher.Run(L"svc", &Main, &error);
      sender.join();
      std::lock_guard guard(g_seen->mutex);
      const std::wstring want = signal == SIGTERM ? L"control 1" : L"control 5";
      const bool saw = g_seen->log.size() == 3 && g_seen->log[1] == want;
      _exit(ran && saw ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal << " status " << status;
  }
}

}  // namespace
}  // namespace platform::service
