#include "common/thread/mega_thread.h"

#include "platform/thread/current_thread.h"
#include "platform/thread/system_thread.h"

CMegaThread::CMegaThread(LONG timeoutMs) : m_timeout(timeoutMs), m_events(std::make_shared<WorkerEvents>()) {
  // The class deletes itself in Delete; the framework must not.
  m_bAutoDelete = 0;
}

CMegaThread::~CMegaThread() = default;

BOOL CMegaThread::InitInstance() { return 1; }

int CMegaThread::Run() {
  m_events->RunLoop(m_timeout, {[this] { return DoWork(); }, [this] { return OnTimeout(); },
                                [this] { return OnSignal(); }});
  return ExitInstance();
}

int CMegaThread::ExitInstance() { return CWinThread::ExitInstance(); }

void CMegaThread::Delete() {
  std::shared_ptr<WorkerEvents> events = m_events;
  bool deleteNow;
  {
    std::lock_guard lock(m_lifeMutex);
    m_bEnded = true;
    // Before Stop the owner still holds a pointer it will call Stop on;
    // freeing the object now would leave that pointer dangling.
    deleteNow = m_bStopCalled;
  }
  const bool frameworkDeletes = m_bAutoDelete != 0;
  CWinThread::Delete();  // nothing, unless a subclass switched auto-delete back on
  events->end.Set();
  if (deleteNow && !frameworkDeletes) delete this;
}

bool CMegaThread::OnTimeout() { return false; }
bool CMegaThread::DoWork() { return false; }
bool CMegaThread::OnSignal() { return false; }

void CMegaThread::Stop() {
  const platform::ThreadHandle thread = m_hThread;
  if (thread && platform::GetThreadId(thread) == platform::GetCurrentThreadId()) {
    // Waiting here would wait for ourselves; Delete frees the object as the loop ends.
    std::lock_guard lock(m_lifeMutex);
    m_bStopCalled = true;
    m_events->stop.Set();
    return;
  }
  if (!thread) {
    // Never started: no thread will ever call Delete.
    {
      std::lock_guard lock(m_lifeMutex);
      m_bStopCalled = true;
    }
    m_events->stop.Set();
    Delete();
    return;
  }
  const std::shared_ptr<WorkerEvents> events = m_events;
  bool endedAlready;
  {
    std::lock_guard lock(m_lifeMutex);
    m_bStopCalled = true;
    endedAlready = m_bEnded;
    if (!endedAlready) {
      platform::SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
      events->stop.Set();
      // A worker created suspended would otherwise never see its stop.
      platform::ResumeThread(thread);
    }
  }
  if (endedAlready) {
    // The loop ended on its own and left the object to us; wait until its
    // thread has left Delete, then free it.
    platform::WaitForThread(thread, INFINITE);
    delete this;
    return;
  }
  // From here on only the copies are used: the worker deletes itself.
  events->StopAndWait(true);
  platform::WaitForThread(thread, INFINITE);
}

bool CMegaThread::IsStopRequested() const { return m_events->stop.IsSet(); }
bool CMegaThread::IsWorkRequested() const { return m_events->work.IsSet(); }
bool CMegaThread::IsBusy() const { return m_events->busy.IsSet(); }
bool CMegaThread::IsSignalled() const { return m_events->signal.IsSet(); }

void CMegaThread::WaitWhileBusy() {
  if (Started()) platform::SetThreadPriority(m_hThread, THREAD_PRIORITY_ABOVE_NORMAL);
  m_events->WaitWhileBusy(Started());
}

void CMegaThread::RequestWorkAndWait(platform::Event& event, bool pump) {
  m_events->RequestWorkAndWait(event, pump, Started());
}

void CMegaThread::SignalAndWait() { m_events->SignalAndWait(Started()); }

void CMegaThread::RequestWork() { m_events->work.Set(); }

bool CMegaThread::SleepUnlessStopped(DWORD ms) { return m_events->stop.Wait(ms) == WAIT_OBJECT_0; }
