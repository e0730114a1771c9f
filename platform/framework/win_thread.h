// The application framework's thread object, as far as the suite's workers
// use it: a thread that either runs a plain procedure or the object's own
// InitInstance / Run / ExitInstance steps, and that the framework may delete
// when it ends.
//
// End of a thread: the procedure's result, or Run's (ExitInstance's when
// InitInstance fails), becomes the thread's exit code; then the framework
// calls Delete on the thread, which deletes the object when m_bAutoDelete is
// set. An object with m_bAutoDelete cleared belongs to its owner, who waits
// for m_hThread (platform::WaitForThread) before deleting it. An object
// deleted by another thread while its thread still runs is reported
// (platform/thread/thread_left_running.h).
#pragma once

#include "platform/base/win_types.h"
#include "platform/thread/system_thread.h"

using AFX_THREADPROC = UINT (*)(void*);

class CWinThread {
 public:
  // For classes that override Run.
  CWinThread();
  // For a thread that runs `proc(param)` and then ends.
  CWinThread(AFX_THREADPROC proc, void* param);
  // Reports a thread still running when another thread deletes the object.
  virtual ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // Makes the system thread, held back with CREATE_SUSPENDED. m_hThread and
  // m_nThreadID are valid when it returns. Without CREATE_SUSPENDED the
  // thread may already have ended, and with m_bAutoDelete the object may be
  // gone, by the time it returns. False when the thread cannot be made or
  // this object already has one.
  BOOL CreateThread(DWORD createFlags = 0, UINT stackSize = 0);
  // Lets a suspended thread run: the previous suspend count, 0xFFFFFFFF
  // without a thread. With m_bAutoDelete the object may be gone afterwards.
  DWORD ResumeThread();
  // Best effort (see platform::SetThreadPriority).
  BOOL SetThreadPriority(int priority);
  int GetThreadPriority();
  // Posts to this thread's message queue; false while the thread has none.
  BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Runs first on the new thread; false skips Run and ends with ExitInstance.
  virtual BOOL InitInstance();
  // The thread's message loop: dispatches until WM_QUIT, then ExitInstance.
  virtual int Run();
  // The exit code: the quit message's wParam after Run's loop, else 0.
  virtual int ExitInstance();
  // Called on the thread as it ends; deletes the object when m_bAutoDelete.
  virtual void Delete();

  platform::ThreadHandle m_hThread;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = 1;
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  void* m_pThreadParams = nullptr;

 protected:
  int m_nQuitCode = 0;

 private:
  static DWORD ThreadMain(CWinThread* thread);
};

// Makes a CWinThread (m_bAutoDelete set) that runs `proc(param)` at
// `priority`. Null when the thread cannot be made. Unless created suspended,
// the returned object deletes itself when the procedure returns, so the
// caller may use the pointer only while it knows the thread still runs.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD createFlags = 0);

// The CWinThread whose thread is calling, or null on other threads.
CWinThread* AfxGetThread();
