#include "common/thread/thread.h"

#include "platform/thread/current_thread.h"
#include "platform/thread/thread_left_running.h"

Thread::Thread() = default;

Thread::~Thread() {
  if (m_hThread && m_nThreadId != platform::GetCurrentThreadId() && platform::IsThreadRunning(m_hThread)) {
    platform::ReportThreadLeftRunning("Thread", m_nThreadId);
  }
}

bool Thread::Start() {
  if (m_hThread) return false;
  platform::ThreadHandle handle = platform::CreateSystemThread([this]() -> DWORD { return Run(); }, true);
  if (!handle) return false;
  m_hThread = handle;
  m_nThreadId = platform::GetThreadId(handle);
  m_bRunning = true;
  platform::ResumeThread(handle);
  return true;
}

void Thread::Join() {
  if (!m_hThread || m_nThreadId == platform::GetCurrentThreadId()) return;
  platform::WaitForThread(m_hThread, INFINITE);
  m_hThread.reset();
  m_bRunning = false;
}
