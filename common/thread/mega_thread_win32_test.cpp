#include "common/thread/mega_thread_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

#include "common/thread/testing/worker_test_support.h"
#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/system_thread.h"
#include "platform/thread/testing/left_running_capture.h"
#include "platform/thread/tick_count.h"

namespace {

using platform::Event;
using worker_test::Step;
using worker_test::StepLog;

class ScriptedWorker : public CMegaThreadWin32 {
 public:
  explicit ScriptedWorker(LONG timeoutMs) : CMegaThreadWin32(timeoutMs) {}
  ~ScriptedWorker() override { Stop(); }

  Step work, timeout, signal;
  StepLog log;
  std::atomic<bool> inWork{false};

  const platform::ThreadHandle& handle() const { return m_hThread; }
  // Posts until the worker's loop has made its queue.
  void PostUntilAccepted(UINT message) {
    while (!platform::PostThreadMessage(GetThreadId(), message, 0, 0)) platform::Sleep(1);
  }
  bool Ended(DWORD ms = 5000) { return platform::WaitForThread(m_hThread, ms) == WAIT_OBJECT_0; }

 protected:
  bool DoWork() override {
    inWork = true;
    log.Add('W');
    const bool goOn = work ? work() : true;
    inWork = false;
    return goOn;
  }
  bool OnTimeout() override {
    log.Add('T');
    return timeout ? timeout() : true;
  }
  bool OnSignal() override {
    log.Add('S');
    return signal ? signal() : true;
  }
};

class MegaThreadWin32Test : public worker_test::NoThreadLeft {};

TEST_F(MegaThreadWin32Test, WithoutTimeOutNeverCallsOnTimeout) {
  ScriptedWorker worker(-1);
  ASSERT_TRUE(worker.StartWin32Thread());
  EXPECT_NE(worker.GetThreadId(), 0u);
  Event worked;
  worker.work = [&] { worked.Set(); return true; };
  worker.RequestWork();
  ASSERT_EQ(worked.Wait(5000), WAIT_OBJECT_0);
  worker.SignalAndWait();
  platform::Sleep(30);
  worker.Stop();
  EXPECT_EQ(worker.log.Text(), "WS");
}

TEST_F(MegaThreadWin32Test, DefaultStepsEndTheLoop) {
  struct Case {
    LONG timeout;
    bool requestWork;
  } cases[] = {{5, false}, {-1, true}};
  for (const Case& c : cases) {
    CMegaThreadWin32 worker(c.timeout);
    ASSERT_TRUE(worker.StartWin32Thread());
    if (c.requestWork) worker.RequestWork();
    // The loop ends by itself: a signal afterwards gets no answer and the
    // wait for it must not hang.
    worker.WaitWhileBusy();
    platform::Sleep(20);
    worker.SignalAndWait();
    worker.Stop();
  }
}

TEST_F(MegaThreadWin32Test, OnTimeoutThatRequestsWorkGetsOneDoWorkPerPeriod) {
  ScriptedWorker worker(5);
  int works = 0;
  worker.timeout = [&] { worker.RequestWork(); return true; };
  worker.work = [&] { return ++works < 4; };
  ASSERT_TRUE(worker.StartWin32Thread());
  ASSERT_TRUE(worker.Ended());
  EXPECT_EQ(worker.log.Text(), "TWTWTWTW");
  worker.Stop();
}

TEST_F(MegaThreadWin32Test, StopDuringDoWorkRunsPendingWorkAndReturnsAfterTheEnd) {
  ScriptedWorker worker(-1);
  Event entered, release;
  worker.work = [&] {
    if (worker.log.Count('W') == 1) {
      entered.Set();
      release.Wait(INFINITE);
    }
    return true;
  };
  ASSERT_TRUE(worker.StartWin32Thread());
  worker.RequestWork();
  ASSERT_EQ(entered.Wait(5000), WAIT_OBJECT_0);
  EXPECT_TRUE(worker.IsBusy());
  worker.RequestWork();  // pending while the first DoWork runs

  std::atomic<bool> stopReturned{false};
  std::atomic<bool> workRunningAtReturn{true};
  std::atomic<bool> endedAtReturn{false};
  std::thread stopper([&] {
    worker.Stop();
    workRunningAtReturn = worker.inWork.load();
    endedAtReturn = worker.Ended(0);
    stopReturned = true;
  });
  while (!worker.IsStopRequested()) platform::Sleep(1);
  platform::Sleep(10);
  EXPECT_FALSE(stopReturned) << "Stop must wait for the running DoWork";
  release.Set();
  stopper.join();
  EXPECT_EQ(worker.log.Text(), "WW") << "work pending at Stop still runs, once";
  EXPECT_FALSE(workRunningAtReturn);
  EXPECT_TRUE(endedAtReturn);
  EXPECT_FALSE(worker.IsBusy());
}

TEST_F(MegaThreadWin32Test, QuitMessageEndsTheLoopWhetherWaitingOrWorking) {
  for (const bool whileWorking : {false, true}) {
    SCOPED_TRACE(whileWorking ? "working" : "waiting");
    ScriptedWorker worker(-1);
    Event entered, release;
    worker.work = [&] {
      entered.Set();
      release.Wait(INFINITE);
      return true;
    };
    ASSERT_TRUE(worker.StartWin32Thread());
    if (whileWorking) {
      worker.RequestWork();
      ASSERT_EQ(entered.Wait(5000), WAIT_OBJECT_0);
    }
    worker.PostUntilAccepted(WM_QUIT);
    release.Set();
    EXPECT_TRUE(worker.Ended());
    EXPECT_FALSE(worker.IsStopRequested());
    EXPECT_EQ(worker.log.Text(), whileWorking ? "W" : "");
    worker.Stop();
  }
}

TEST_F(MegaThreadWin32Test, AfterASignalTheWorkerSleepsAndStillTimesOut) {
  ScriptedWorker worker(60);
  std::atomic<DWORD> signalledOn{0};
  std::atomic<ULONGLONG> cpuAtSignal{0}, cpuAtTimeout{0};
  Event timedOut;
  worker.signal = [&] {
    signalledOn = platform::GetCurrentThreadId();
    cpuAtSignal = platform::GetCurrentThreadCpuTimeUs();
    return true;
  };
  worker.timeout = [&] {
    if (cpuAtSignal != 0 && !timedOut.IsSet()) {
      cpuAtTimeout = platform::GetCurrentThreadCpuTimeUs();
      timedOut.Set();
    }
    return true;
  };
  ASSERT_TRUE(worker.StartWin32Thread());
  worker.SignalAndWait();
  EXPECT_EQ(signalledOn, worker.GetThreadId()) << "SignalAndWait returns after OnSignal ran";
  EXPECT_FALSE(worker.IsSignalled());
  ASSERT_EQ(timedOut.Wait(5000), WAIT_OBJECT_0);
  EXPECT_LT(cpuAtTimeout - cpuAtSignal, 20000u) << "the worker spun while it should sleep";
  worker.Stop();
}

TEST_F(MegaThreadWin32Test, StopFromAnotherThreadEndsALongWait) {
  ScriptedWorker worker(600000);
  ASSERT_TRUE(worker.StartWin32Thread());
  std::thread([&] { worker.Stop(); }).join();
  EXPECT_TRUE(worker.Ended(0));
  EXPECT_EQ(worker.log.Text(), "");
}

TEST_F(MegaThreadWin32Test, FailedStartLeavesNoHandleAndNothingWaits) {
  ScriptedWorker worker(-1);
  {
    platform::ScopedThreadCreationFailure fail;
    EXPECT_FALSE(worker.StartWin32Thread());
  }
  EXPECT_FALSE(worker.handle());
  EXPECT_EQ(worker.GetThreadId(), 0u);
  Event flag;
  worker.RequestWorkAndWait(flag, true);
  worker.RequestWorkAndBlock(flag);
  worker.SignalAndWait();
  worker.WaitWhileBusy();
  worker.Stop();
  EXPECT_TRUE(worker.IsStopRequested());
}

TEST_F(MegaThreadWin32Test, StartsOnlyOnce) {
  ScriptedWorker worker(-1);
  ASSERT_TRUE(worker.StartWin32Thread());
  EXPECT_FALSE(worker.StartWin32Thread());
  worker.Stop();
}

TEST_F(MegaThreadWin32Test, RequestWorkAndWaitAddsNothingWhileARequestIsPending) {
  ScriptedWorker worker(-1);
  Event inProgress;
  worker.work = [&] {
    inProgress.Reset();
    return true;
  };
  ASSERT_TRUE(worker.StartWin32Thread());
  worker.RequestWorkAndWait(inProgress, true);
  EXPECT_EQ(worker.log.Text(), "W");
  EXPECT_FALSE(inProgress.IsSet());

  inProgress.Set();  // somebody's request is in progress
  worker.RequestWorkAndWait(inProgress, false);
  EXPECT_FALSE(worker.IsWorkRequested());
  worker.Stop();
  EXPECT_EQ(worker.log.Text(), "W");
}

TEST_F(MegaThreadWin32Test, RequestWorkWithHandleWaits) {
  ScriptedWorker worker(-1);
  Event reply(Event::Kind::Auto);
  Event pending;
  std::atomic<bool> answer{true};
  worker.work = [&] {
    if (answer) reply.Set();
    pending.Reset();
    return true;
  };
  ASSERT_TRUE(worker.StartWin32Thread());
  EXPECT_TRUE(worker.RequestWorkAndWaitFor(reply, 5000));
  EXPECT_FALSE(reply.IsSet()) << "the reply was consumed";
  worker.WaitWhileBusy();  // the rest of that DoWork

  pending.Set();
  worker.RequestWorkAndPump(pending);
  EXPECT_FALSE(pending.IsSet());
  worker.WaitWhileBusy();
  reply.Reset();  // that DoWork answered too

  worker.RequestWorkAndBlock(reply);
  EXPECT_EQ(worker.log.Count('W'), 3);

  answer = false;
  EXPECT_FALSE(worker.RequestWorkAndWaitFor(reply, 20));
  worker.Stop();
}

TEST_F(MegaThreadWin32Test, BlockingRequestGivesUpWhenTheLoopEnds) {
  ScriptedWorker worker(-1);
  worker.work = [] { return false; };
  ASSERT_TRUE(worker.StartWin32Thread());
  Event never;
  worker.RequestWorkAndBlock(never);
  EXPECT_TRUE(worker.Ended());
  worker.Stop();
}

// A worker whose thread, once started, never touches its object, so that the
// object can be destroyed under it.
class Detached : public CMegaThreadWin32 {
 public:
  Detached(Event* started, Event* gate) : CMegaThreadWin32(-1), m_started(started), m_gate(gate) {}

 protected:
  DWORD Run() override {
    Event* gate = m_gate;
    m_started->Set();
    gate->Wait(INFINITE);
    return 0;
  }

 private:
  Event* m_started;
  Event* m_gate;
};

TEST_F(MegaThreadWin32Test, DestroyingAWorkerWhoseThreadStillRunsIsReported) {
  platform::testing::LeftRunningCapture capture;
  Event started, gate;
  {
    Detached worker(&started, &gate);
    ASSERT_TRUE(worker.StartWin32Thread());
    ASSERT_EQ(started.Wait(5000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(capture.Names(), std::vector<std::string>{"CMegaThreadWin32"});
  gate.Set();  // the thread ends on its own and is reaped (the fixture checks)

  {
    Detached stopped(&started, &gate);  // gate set: its loop ends at once
    ASSERT_TRUE(stopped.StartWin32Thread());
    stopped.Stop();
  }
  {
    Detached neverStarted(&started, &gate);
  }
  EXPECT_EQ(capture.Names().size(), 1u);
}

}  // namespace
