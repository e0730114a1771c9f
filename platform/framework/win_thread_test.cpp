#include "platform/framework/win_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>
#include <thread>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/system_thread.h"
#include "platform/thread/testing/left_running_capture.h"

namespace {

struct ProcState {
  platform::Event ran;
  std::atomic<DWORD> ranOn{0};
  std::atomic<CWinThread*> current{nullptr};
};

UINT RecordingProc(void* param) {
  auto* state = static_cast<ProcState*>(param);
  state->ranOn = platform::GetCurrentThreadId();
  state->current = AfxGetThread();
  state->ran.Set();
  return 17;
}

TEST(WinThreadTest, BeginThreadSuspendedKnowsItsIdAndEndsWithTheProcResult) {
  ProcState state;
  CWinThread* thread = AfxBeginThread(RecordingProc, &state, THREAD_PRIORITY_BELOW_NORMAL, 0, CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->m_bAutoDelete);
  EXPECT_NE(thread->m_nThreadID, 0u);
  EXPECT_EQ(thread->GetThreadPriority(), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(state.ran.Wait(20), WAIT_TIMEOUT);

  const DWORD id = thread->m_nThreadID;
  const CWinThread* const address = thread;
  platform::ThreadHandle handle = thread->m_hThread;
  thread->ResumeThread();  // the object deletes itself when the proc returns
  ASSERT_EQ(platform::WaitForThread(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(platform::GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, 17u);
  EXPECT_EQ(state.ranOn, id);
  EXPECT_EQ(state.current, address);
}

TEST(WinThreadTest, BeginThreadFailureReturnsNullAndFreesTheObject) {
  ProcState state;
  platform::ScopedThreadCreationFailure fail;
  EXPECT_EQ(AfxBeginThread(RecordingProc, &state), nullptr);
  EXPECT_EQ(AfxBeginThread(nullptr, &state), nullptr);
}

// Records which of the framework's steps ran, and its own end.
class StepThread : public CWinThread {
 public:
  StepThread(bool init, std::atomic<bool>* destroyed) : m_init(init), m_destroyed(destroyed) {}
  ~StepThread() override { *m_destroyed = true; }
  BOOL InitInstance() override { return m_init ? 1 : 0; }
  int Run() override {
    ranRun = true;
    return CWinThread::Run();
  }
  int ExitInstance() override {
    exitInstanceCalls++;
    return m_init ? CWinThread::ExitInstance() : 5;
  }
  void Delete() override {
    deleteCalls++;
    CWinThread::Delete();
  }

  std::atomic<bool> ranRun{false};
  std::atomic<int> exitInstanceCalls{0};
  std::atomic<int> deleteCalls{0};

 private:
  bool m_init;
  std::atomic<bool>* m_destroyed;
};

TEST(WinThreadTest, FailedInitInstanceSkipsRunAndAutoDeletes) {
  std::atomic<bool> destroyed{false};
  auto* thread = new StepThread(false, &destroyed);
  ASSERT_TRUE(thread->CreateThread(CREATE_SUSPENDED));
  platform::ThreadHandle handle = thread->m_hThread;
  thread->ResumeThread();
  ASSERT_EQ(platform::WaitForThread(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  platform::GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(destroyed);
}

TEST(WinThreadTest, RunDispatchesUntilQuitAndOwnerKeepsANonAutoDeleteObject) {
  std::atomic<bool> destroyed{false};
  auto* thread = new StepThread(true, &destroyed);
  thread->m_bAutoDelete = 0;
  ASSERT_TRUE(thread->CreateThread());
  EXPECT_FALSE(thread->CreateThread()) << "one thread per object";

  std::atomic<DWORD> taskRanOn{0};
  while (!thread->PostThreadMessage(WM_APP, 0, 0)) std::this_thread::yield();
  ASSERT_TRUE(platform::PostThreadMessage(thread->m_nThreadID, WM_APP, 0, 0,
                                          [&] { taskRanOn = platform::GetCurrentThreadId(); }));
  ASSERT_TRUE(thread->PostThreadMessage(WM_QUIT, 9, 0));
  ASSERT_EQ(platform::WaitForThread(thread->m_hThread, INFINITE), WAIT_OBJECT_0);

  DWORD code = 0;
  platform::GetExitCodeThread(thread->m_hThread, &code);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(taskRanOn, thread->m_nThreadID);
  EXPECT_TRUE(thread->ranRun);
  EXPECT_EQ(thread->exitInstanceCalls, 1);
  EXPECT_EQ(thread->deleteCalls, 1);
  EXPECT_FALSE(destroyed);
  delete thread;
  EXPECT_TRUE(destroyed);
}

}  // namespace

// Deleting the object of a thread that still runs, from another thread, is
// reported. The storage outlives the thread here, and a fresh object takes
// the old one's place before the thread's last step (the framework's Delete)
// runs on it.
TEST(WinThread, DestroyingTheObjectOfARunningThreadIsReported) {
  platform::testing::LeftRunningCapture capture;
  platform::Event started, gate;
  struct Args {
    platform::Event* started;
    platform::Event* gate;
  } args{&started, &gate};
  alignas(CWinThread) unsigned char storage[sizeof(CWinThread)];
  auto* thread = new (storage) CWinThread(
      [](void* p) -> UINT {
        auto* a = static_cast<Args*>(p);
        a->started->Set();
        a->gate->Wait(INFINITE);
        return 0;
      },
      &args);
  thread->m_bAutoDelete = 0;
  ASSERT_TRUE(thread->CreateThread());
  const platform::ThreadHandle handle = thread->m_hThread;
  ASSERT_EQ(started.Wait(5000), WAIT_OBJECT_0);
  thread->~CWinThread();
  EXPECT_EQ(capture.Names(), std::vector<std::string>{"CWinThread"});
  auto* replacement = new (storage) CWinThread();
  replacement->m_bAutoDelete = 0;
  gate.Set();
  EXPECT_EQ(platform::WaitForThread(handle, 60000), WAIT_OBJECT_0);
  replacement->~CWinThread();  // holds no thread: nothing to report
  EXPECT_EQ(capture.Names().size(), 1u);
}
