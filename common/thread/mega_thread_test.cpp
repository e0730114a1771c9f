#include "common/thread/mega_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/thread/testing/worker_test_support.h"
#include "platform/sync/event.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/tick_count.h"

namespace {

using platform::Event;
using worker_test::Step;
using worker_test::StepLog;

// Outlives the worker, which deletes itself.
struct Record {
  StepLog log;
  std::atomic<bool> destroyed{false};
  Event destroyedEvent;
};

class ScriptedMegaThread : public CMegaThread {
 public:
  ScriptedMegaThread(LONG timeoutMs, Record* record) : CMegaThread(timeoutMs), m_record(record) {}
  ~ScriptedMegaThread() override {
    m_record->destroyed = true;
    m_record->destroyedEvent.Set();
  }

  Step work, timeout;
  using CMegaThread::RequestWork;

 protected:
  bool DoWork() override {
    m_record->log.Add('W');
    return work ? work() : true;
  }
  bool OnTimeout() override {
    m_record->log.Add('T');
    return timeout ? timeout() : true;
  }
  bool OnSignal() override {
    m_record->log.Add('S');
    return true;
  }

 private:
  Record* m_record;
};

class MegaThreadTest : public worker_test::NoThreadLeft {};

TEST_F(MegaThreadTest, StopEndsTheThreadAndTheObject) {
  Record record;
  auto* worker = new ScriptedMegaThread(600000, &record);
  EXPECT_FALSE(worker->m_bAutoDelete);
  ASSERT_TRUE(worker->CreateThread(CREATE_SUSPENDED));
  EXPECT_NE(worker->m_nThreadID, 0u);
  worker->SetThreadPriority(THREAD_PRIORITY_NORMAL);
  worker->ResumeThread();
  worker->SignalAndWait();
  worker->RequestWork();
  worker->Stop();
  EXPECT_TRUE(record.destroyed);
  EXPECT_EQ(record.log.Text(), "SW");
}

TEST_F(MegaThreadTest, OnTimeoutThatRequestsWorkGetsOneDoWorkPerPeriod) {
  Record record;
  auto* worker = new ScriptedMegaThread(5, &record);
  int works = 0;
  worker->timeout = [&] {
    worker->RequestWork();
    return true;
  };
  worker->work = [&] { return ++works < 3; };
  ASSERT_TRUE(worker->CreateThread());
  const platform::ThreadHandle thread = worker->m_hThread;
  ASSERT_EQ(platform::WaitForThread(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(record.log.Text(), "TWTWTW");
  worker->Stop();
  EXPECT_TRUE(record.destroyed);
}

TEST_F(MegaThreadTest, WorkerThatEndedOnItsOwnWaitsForStopToGo) {
  struct Case {
    const char* name;
    LONG timeout;
    bool quit;
  } cases[] = {{"default OnTimeout", 5, false}, {"quit message", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    auto* worker = new ScriptedMegaThread(c.timeout, &record);
    worker->timeout = [] { return false; };
    ASSERT_TRUE(worker->CreateThread());
    const platform::ThreadHandle thread = worker->m_hThread;
    if (c.quit) {
      while (!worker->PostThreadMessage(WM_QUIT, 0, 0)) platform::Sleep(1);
    }
    ASSERT_EQ(platform::WaitForThread(thread, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(record.destroyed) << "the owner's pointer must stay valid until Stop";
    EXPECT_FALSE(worker->IsBusy());
    worker->SignalAndWait();  // nobody answers, and nothing hangs
    worker->Stop();
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.log.Text(), c.quit ? "" : "T");
  }
}

TEST_F(MegaThreadTest, StopOnAWorkerThatNeverRanDoesNotHang) {
  for (const bool created : {false, true}) {
    SCOPED_TRACE(created ? "created suspended" : "never created");
    Record record;
    auto* worker = new ScriptedMegaThread(-1, &record);
    if (created) {
      ASSERT_TRUE(worker->CreateThread(CREATE_SUSPENDED));
    }
    worker->Stop();
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.log.Text(), "");
  }
}

TEST_F(MegaThreadTest, StopFromAnotherThreadWhileWorking) {
  Record record;
  auto* worker = new ScriptedMegaThread(-1, &record);
  Event entered, release;
  worker->work = [&] {
    entered.Set();
    release.Wait(INFINITE);
    return true;
  };
  ASSERT_TRUE(worker->CreateThread());
  worker->RequestWork();
  ASSERT_EQ(entered.Wait(5000), WAIT_OBJECT_0);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker->Stop();
    stopped = true;
  });
  platform::Sleep(10);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(record.destroyed);
  release.Set();
  stopper.join();
  EXPECT_TRUE(record.destroyed);
  EXPECT_EQ(record.log.Text(), "W");
}

TEST_F(MegaThreadTest, WaitWhileBusyAndRequestWorkAndWaitFollowTheWork) {
  Record record;
  auto* worker = new ScriptedMegaThread(-1, &record);
  Event inProgress;
  worker->work = [&] {
    platform::Sleep(20);
    inProgress.Reset();
    return true;
  };
  ASSERT_TRUE(worker->CreateThread());
  worker->RequestWorkAndWait(inProgress, true);
  EXPECT_FALSE(inProgress.IsSet());
  EXPECT_EQ(record.log.Text(), "W");
  worker->WaitWhileBusy();  // the tail of the first DoWork
  EXPECT_FALSE(worker->IsBusy());
  worker->RequestWork();
  // Busy is set before DoWork logs its step.
  while (record.log.Count('W') < 2) platform::Sleep(1);
  worker->WaitWhileBusy();
  EXPECT_EQ(record.log.Text(), "WW");
  EXPECT_FALSE(worker->IsBusy());
  worker->Stop();
}

}  // namespace
