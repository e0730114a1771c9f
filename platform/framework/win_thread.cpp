#include "platform/framework/win_thread.h"

#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"
#include "platform/thread/thread_left_running.h"

namespace {
thread_local CWinThread* t_current = nullptr;
}  // namespace

CWinThread::CWinThread() = default;

CWinThread::CWinThread(AFX_THREADPROC proc, void* param) : m_pfnThreadProc(proc), m_pThreadParams(param) {}

CWinThread::~CWinThread() {
  // A thread that deletes its own object (auto-delete, a worker's Delete) is
  // the normal end; anyone else must have waited for the thread.
  if (m_hThread && platform::GetThreadId(m_hThread) != platform::GetCurrentThreadId() &&
      platform::IsThreadRunning(m_hThread)) {
    platform::ReportThreadLeftRunning("CWinThread", m_nThreadID);
  }
}

DWORD CWinThread::ThreadMain(CWinThread* thread) {
  t_current = thread;
  int result;
  if (thread->m_pfnThreadProc != nullptr) {
    result = static_cast<int>(thread->m_pfnThreadProc(thread->m_pThreadParams));
  } else if (!thread->InitInstance()) {
    result = thread->ExitInstance();
  } else {
    result = thread->Run();
  }
  // May delete the object; nothing of it is read after this.
  thread->Delete();
  t_current = nullptr;
  return static_cast<DWORD>(result);
}

BOOL CWinThread::CreateThread(DWORD createFlags, UINT stackSize) {
  if (m_hThread) return 0;
  // Always made suspended, so that the handle and id are stored before the
  // thread can read them.
  platform::ThreadHandle handle =
      platform::CreateSystemThread([this]() -> DWORD { return ThreadMain(this); }, true, stackSize);
  if (!handle) return 0;
  m_hThread = handle;
  m_nThreadID = platform::GetThreadId(handle);
  if ((createFlags & CREATE_SUSPENDED) == 0) platform::ResumeThread(handle);
  return 1;
}

DWORD CWinThread::ResumeThread() {
  // A copy: a thread that runs may delete this object at once.
  platform::ThreadHandle handle = m_hThread;
  return platform::ResumeThread(handle);
}

BOOL CWinThread::SetThreadPriority(int priority) {
  return platform::SetThreadPriority(m_hThread, priority) ? 1 : 0;
}

int CWinThread::GetThreadPriority() { return platform::GetThreadPriority(m_hThread); }

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return platform::PostThreadMessage(m_nThreadID, message, wParam, lParam) ? 1 : 0;
}

BOOL CWinThread::InitInstance() { return 1; }

int CWinThread::Run() {
  platform::MSG msg;
  while (platform::GetMessage(&msg)) {
    platform::TranslateMessage(&msg);
    platform::DispatchMessage(&msg);
  }
  m_nQuitCode = msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
  return ExitInstance();
}

int CWinThread::ExitInstance() { return m_nQuitCode; }

void CWinThread::Delete() {
  if (m_bAutoDelete) delete this;
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int priority, UINT stackSize, DWORD createFlags) {
  if (proc == nullptr) return nullptr;
  auto* thread = new CWinThread(proc, param);
  if (!thread->CreateThread(createFlags | CREATE_SUSPENDED, stackSize)) {
    thread->Delete();
    return nullptr;
  }
  thread->SetThreadPriority(priority);
  if ((createFlags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
  return thread;
}

CWinThread* AfxGetThread() { return t_current; }
