// A worker on the application framework's thread: the base of the client's
// periodic workers (update check and download, server ping, usage logging,
// summary report).
//
// Same event protocol as CMegaThreadWin32 (see worker_events.h). Subclasses
// set the work event themselves (RequestWork), typically in their own start
// operation or in OnTimeout.
//
// Lifetime: the owner creates the worker with new, starts it through the
// framework (CreateThread, perhaps suspended, then SetThreadPriority and
// ResumeThread) and later calls Stop, exactly once. The worker deletes
// itself as its thread ends (Delete), so once Stop returns the object is
// gone and the owner must clear its pointer. A worker whose loop ended on
// its own before Stop (a step returned false, a quit message) keeps the
// object until Stop, which then deletes it at once; so the owner's pointer
// never dangles before Stop. A worker that was never started is deleted by
// Stop too.
#pragma once

#include <memory>
#include <mutex>

#include "common/thread/worker_events.h"
#include "platform/base/win_types.h"
#include "platform/framework/win_thread.h"
#include "platform/sync/event.h"

class CMegaThread : public CWinThread {
 public:
  // `timeoutMs` of the wait; -1 for none.
  explicit CMegaThread(LONG timeoutMs = -1);
  ~CMegaThread() override;

  BOOL InitInstance() override;
  // The wait loop; then ExitInstance's result.
  int Run() override;
  int ExitInstance() override;
  // Called by the framework as the thread ends: sets the end event and
  // deletes the object, or leaves that to Stop when Stop has not come yet.
  void Delete() override;

  // Each returns false by default, which ends the loop.
  virtual bool OnTimeout();
  virtual bool DoWork();
  // The result is ignored.
  virtual bool OnSignal();

  // Raises the worker's priority, sets the stop event and dispatches the
  // caller's messages until the thread has ended; the object is deleted by
  // then. Never reads the object once the worker may have deleted itself.
  // Called on the worker's own thread it only sets the stop event (the
  // object then goes when the loop ends).
  void Stop();

  bool IsStopRequested() const;
  bool IsWorkRequested() const;
  bool IsBusy() const;
  bool IsSignalled() const;

  // Pumping waits (see CMegaThreadWin32). WaitWhileBusy first raises the
  // worker's priority.
  void WaitWhileBusy();
  void RequestWorkAndWait(platform::Event& event, bool pump);
  void SignalAndWait();

 protected:
  void RequestWork();
  // Sleeps up to `ms`, or until stop is requested: true then.
  bool SleepUnlessStopped(DWORD ms);

  LONG m_timeout;

 private:
  bool Started() const { return static_cast<bool>(m_hThread); }

  std::shared_ptr<WorkerEvents> m_events;
  // Decides which of Delete and Stop deletes the object.
  std::mutex m_lifeMutex;
  bool m_bStopCalled = false;
  bool m_bEnded = false;
};
