#include "common/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/thread/testing/worker_test_support.h"
#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/testing/left_running_capture.h"

namespace {

using platform::Event;

class GatedThread : public Thread {
 public:
  explicit GatedThread(Event* gate) : m_gate(gate) {}
  std::atomic<DWORD> ranOn{0};

 protected:
  DWORD Run() override {
    ranOn = platform::GetCurrentThreadId();
    m_gate->Wait(INFINITE);
    return 0;
  }

 private:
  Event* m_gate;
};

class ThreadTest : public worker_test::NoThreadLeft {};

TEST_F(ThreadTest, JoinWaitsClosesAndMarksNotRunning) {
  Event gate;
  GatedThread thread(&gate);
  thread.Join();  // nothing to join yet
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_NE(thread.GetThreadId(), 0u);
  EXPECT_FALSE(thread.Start()) << "one thread at a time";
  gate.Set();
  thread.Join();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.ranOn, thread.GetThreadId());
  ASSERT_TRUE(thread.Start()) << "a joined object can start again";
  thread.Join();
}

TEST_F(ThreadTest, FailedStartLeavesItNotRunning) {
  Event gate;
  GatedThread thread(&gate);
  platform::ScopedThreadCreationFailure fail;
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.IsRunning());
  thread.Join();
}

// The destructor neither stops nor waits, but reports the thread it leaves
// running; that thread runs on, detached, and is reaped when it ends (the
// fixture checks that).
class Unowned : public Thread {
 public:
  Unowned(Event* started, Event* gate, Event* done) : m_started(started), m_gate(gate), m_done(done) {}

 protected:
  DWORD Run() override {
    Event* gate = m_gate;
    Event* done = m_done;
    m_started->Set();
    gate->Wait(INFINITE);
    done->Set();
    return 0;
  }

 private:
  Event* m_started;
  Event* m_gate;
  Event* m_done;
};

TEST_F(ThreadTest, DestructorReportsARunningThreadButNeitherStopsNorWaits) {
  Event started, gate, done;
  platform::testing::LeftRunningCapture capture;
  {
    Unowned joined(&started, &gate, &done);
    gate.Set();
    ASSERT_TRUE(joined.Start());
    joined.Join();
  }
  EXPECT_TRUE(capture.Names().empty()) << "a joined thread is no fault";
  gate.Reset();
  done.Reset();
  started.Reset();
  {
    Unowned thread(&started, &gate, &done);
    ASSERT_TRUE(thread.Start());
    started.Wait(INFINITE);
  }
  EXPECT_EQ(capture.Names(), std::vector<std::string>{"Thread"});
  EXPECT_FALSE(done.IsSet());
  gate.Set();
  EXPECT_EQ(done.Wait(5000), WAIT_OBJECT_0);
}

}  // namespace
