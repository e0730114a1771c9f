// The client's plain thread base: a class that runs its Run on a thread of
// its own, for the few client threads that need no worker protocol (the
// user-interface request manager's thread, for example).
//
// Lifetime: the owner stops the thread by its own means (a flag or event
// that Run watches) and then calls Join, which waits for the thread and
// reaps it; every final class does so in its own destructor. This destructor
// neither stops nor waits: destroying the object while Run still runs is the
// owner's error, and it reports it (platform/thread/thread_left_running.h).
// A thread never joined is detached when the object goes and reaped by the
// system when it ends.
#pragma once

#include <atomic>

#include "platform/base/win_types.h"
#include "platform/thread/system_thread.h"

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts Run on a new thread. False when this object holds a thread
  // already (until Join) or the thread cannot be made.
  bool Start();
  // When the object holds a thread: waits without limit for it to end,
  // closes the handle and marks the object not running. Otherwise (and on
  // the thread itself, which cannot wait for itself) it does nothing.
  void Join();
  // True from a successful Start until Join.
  bool IsRunning() const { return m_bRunning; }
  // The thread's id; 0 before Start.
  DWORD GetThreadId() const { return m_nThreadId; }

 protected:
  // The thread's body; its result is the thread's exit code.
  virtual DWORD Run() = 0;

 private:
  platform::ThreadHandle m_hThread;
  std::atomic<DWORD> m_nThreadId{0};
  std::atomic<bool> m_bRunning{false};
};
