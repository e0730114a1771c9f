#include "common/thread/mega_thread_win32.h"

#include "common/thread/thread_message_pump.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/thread_left_running.h"

CMegaThreadWin32::CMegaThreadWin32(LONG timeoutMs)
    : m_timeout(timeoutMs), m_events(std::make_shared<WorkerEvents>()) {}

CMegaThreadWin32::~CMegaThreadWin32() {
  if (!Started() || m_dwThreadId == platform::GetCurrentThreadId()) return;
  if (m_events->end.IsSet()) {
    // The loop has ended; only the thread's return is left.
    platform::WaitForThread(m_hThread, INFINITE);
    return;
  }
  if (platform::IsThreadRunning(m_hThread)) platform::ReportThreadLeftRunning("CMegaThreadWin32", m_dwThreadId);
}

bool CMegaThreadWin32::StartWin32Thread() {
  if (m_hThread) return false;
  platform::ThreadHandle handle = platform::CreateSystemThread(
      [this]() -> DWORD { return Win32ThreadStartRoutine(this); }, true);
  if (!handle) return false;
  m_hThread = handle;
  m_dwThreadId = platform::GetThreadId(handle);
  platform::ResumeThread(handle);
  return true;
}

DWORD CMegaThreadWin32::Win32ThreadStartRoutine(void* param) {
  auto* worker = static_cast<CMegaThreadWin32*>(param);
  // The owner may delete the worker as soon as `end` is set.
  std::shared_ptr<WorkerEvents> events = worker->m_events;
  const DWORD result = worker->Run();
  events->end.Set();
  return result;
}

DWORD CMegaThreadWin32::Run() {
  m_events->RunLoop(m_timeout, {[this] { return DoWork(); }, [this] { return OnTimeout(); },
                                [this] { return OnSignal(); }});
  return 0;
}

bool CMegaThreadWin32::DoWork() { return false; }
bool CMegaThreadWin32::OnTimeout() { return false; }
bool CMegaThreadWin32::OnSignal() { return false; }

void CMegaThreadWin32::RequestWork() { m_events->work.Set(); }

void CMegaThreadWin32::Stop() {
  if (Started() && m_dwThreadId == platform::GetCurrentThreadId()) {
    // Waiting here would wait for ourselves; the loop ends at its next pass.
    m_events->stop.Set();
    return;
  }
  m_events->StopAndWait(Started());
  // The thread has only its return left; joining it leaves nothing behind.
  if (Started()) platform::WaitForThread(m_hThread, INFINITE);
}

bool CMegaThreadWin32::IsStopRequested() const { return m_events->stop.IsSet(); }
bool CMegaThreadWin32::IsWorkRequested() const { return m_events->work.IsSet(); }
bool CMegaThreadWin32::IsBusy() const { return m_events->busy.IsSet(); }
bool CMegaThreadWin32::IsSignalled() const { return m_events->signal.IsSet(); }

void CMegaThreadWin32::WaitWhileBusy() { m_events->WaitWhileBusy(Started()); }

void CMegaThreadWin32::RequestWorkAndWait(platform::Event& event, bool pump) {
  m_events->RequestWorkAndWait(event, pump, Started());
}

void CMegaThreadWin32::SignalAndWait() { m_events->SignalAndWait(Started()); }

void CMegaThreadWin32::RequestWorkAndPump(platform::Event& handle) {
  RequestWork();
  if (Started()) PumpingWait(handle, platform::WaitFor::Cleared, &m_events->end);
}

bool CMegaThreadWin32::RequestWorkAndWaitFor(platform::Event& handle, DWORD ms) {
  RequestWork();
  return handle.Wait(ms) == WAIT_OBJECT_0;
}

void CMegaThreadWin32::RequestWorkAndBlock(platform::Event& handle) {
  RequestWork();
  if (!Started()) return;
  platform::Event* const events[] = {&handle, &m_events->end};
  platform::WaitForAny(events, INFINITE);
}
