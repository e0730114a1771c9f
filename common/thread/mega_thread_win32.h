// A worker on a plain system thread: the base of the named-pipe client and
// of the core service's workers.
//
// The worker sleeps in one wait on its stop, work and signal events, its own
// message queue and an optional time-out, and calls DoWork, OnTimeout or
// OnSignal when it wakes (see worker_events.h for the protocol). Owners talk
// to it only through the request, signal and stop operations.
//
// Lifetime: the owner creates the worker, starts it (StartWin32Thread, from
// its subclass's start operation), calls Stop, and then deletes it. Stop
// returns once the thread has ended and been joined, so deleting the worker
// afterwards is safe. Every final worker class calls Stop in its own
// destructor, while its overrides still exist. This destructor cannot stop
// the loop any more (the subclass is gone): it reaps a thread whose loop has
// ended and reports one that still runs
// (platform/thread/thread_left_running.h).
#pragma once

#include <memory>

#include "common/thread/worker_events.h"
#include "platform/base/win_types.h"
#include "platform/sync/event.h"
#include "platform/thread/system_thread.h"

class CMegaThreadWin32 {
 public:
  // `timeoutMs` of the wait; -1 for none.
  explicit CMegaThreadWin32(LONG timeoutMs);
  virtual ~CMegaThreadWin32();
  CMegaThreadWin32(const CMegaThreadWin32&) = delete;
  CMegaThreadWin32& operator=(const CMegaThreadWin32&) = delete;

  // Makes the thread on Win32ThreadStartRoutine and lets it run. False when
  // the thread cannot be made (the worker stays as created, without a
  // handle) or when this worker was started before.
  bool StartWin32Thread();

  void RequestWork();
  // Sets the stop event and dispatches the caller's messages until the
  // thread has ended. Returns at once for a worker that was never started.
  // Called on the worker's own thread it only sets the stop event.
  void Stop();

  bool IsStopRequested() const;
  bool IsWorkRequested() const;
  bool IsBusy() const;
  bool IsSignalled() const;

  // Pumping waits: each dispatches the caller's messages while it sleeps,
  // returns at once for a worker that was never started and stops waiting
  // when the worker's loop has ended.
  void WaitWhileBusy();
  // Requests work unless `event` is set already (a request is in progress),
  // setting `event` first; with `pump` then waits while `event` stays set.
  // The subclass's DoWork clears `event` when the request is done.
  void RequestWorkAndWait(platform::Event& event, bool pump);
  // Returns once OnSignal has run for this signal.
  void SignalAndWait();
  // Requests work, then pumps while `handle` stays set.
  void RequestWorkAndPump(platform::Event& handle);
  // Requests work, then waits up to `ms` for `handle` without pumping; true
  // when it was set (an auto-reset `handle` is consumed).
  bool RequestWorkAndWaitFor(platform::Event& handle, DWORD ms);
  // Requests work, then waits for `handle` without pumping, until it is set
  // or the worker's loop has ended.
  void RequestWorkAndBlock(platform::Event& handle);

  DWORD GetThreadId() const { return m_dwThreadId; }

  // The thread's procedure: runs Run, sets the end event, and returns Run's
  // result as the exit code. `param` is the worker.
  static DWORD Win32ThreadStartRoutine(void* param);

 protected:
  // The wait loop; 0.
  virtual DWORD Run();
  // Each returns false by default, which ends the loop.
  virtual bool DoWork();
  virtual bool OnTimeout();
  // The result is ignored.
  virtual bool OnSignal();

  platform::ThreadHandle m_hThread;  // null until started
  DWORD m_dwThreadId = 0;
  LONG m_timeout;

 private:
  bool Started() const { return static_cast<bool>(m_hThread); }

  std::shared_ptr<WorkerEvents> m_events;
};
