// Timed callbacks: a plain function run every period (or once) by a thread
// timer without a window. The timer elapses through the message loop of the
// thread that made it, and every timer of the client is made on the
// user-interface thread, so the functions run there.
//
// Threads: StartTimer, Fire, the manager's map and the destruction of a
// started callback belong to the user-interface thread. A repeating
// callback's Start is the one call for other threads: it asks the
// user-interface thread, through the request queue, to make the timer.
//
// Lifetime: a repeating callback may be deleted while a start it asked for
// is still queued; the deletion cancels that start. A one-shot callback
// deletes itself when it fires, so it must live on the heap.
#pragma once

#include <memory>

#include "platform/base/win_types.h"

class TimedCallbackStartTicket;

// The interface the timer procedure calls through.
class CTimedCallbackBase {
 public:
  virtual ~CTimedCallbackBase();
  // The system's timer id; 0 while no timer runs.
  virtual UINT_PTR GetTimerId() const = 0;
  // Called on the timer's thread each time the timer elapses.
  virtual void Fire() = 0;

 protected:
  CTimedCallbackBase() = default;
  CTimedCallbackBase(const CTimedCallbackBase&) = delete;
  CTimedCallbackBase& operator=(const CTimedCallbackBase&) = delete;
};

// The plain function a timed callback runs.
using TimedCallbackFunction = void (*)();

// A one-shot timed callback: runs its function at the first elapse, then
// deletes itself.
class CTimedCallback : public CTimedCallbackBase {
 public:
  // `function` may be null (the callback then does nothing); `periodMs`
  // below the system's minimum is raised to it.
  CTimedCallback(TimedCallbackFunction function, DWORD periodMs);
  // Stops the timer and unregisters the callback.
  ~CTimedCallback() override;

  UINT_PTR GetTimerId() const override { return m_nTimerId; }
  DWORD GetPeriod() const { return m_nPeriod; }

  // On the calling thread (the user-interface thread): makes the timer with
  // the callback's period and registers the callback under its id. A timer
  // the system refuses keeps id 0 and never fires. Calling it again on a
  // running callback replaces its timer rather than leaving a second one.
  void StartTimer();

  // Runs the function once, the first time only, and then deletes the
  // callback in every case.
  void Fire() override;

 protected:
  UINT_PTR m_nTimerId = 0;
  DWORD m_nPeriod;
  TimedCallbackFunction m_pfnFunction;
  BYTE m_bFired = 0;
};

// A repeating timed callback: runs its function at every elapse until it is
// deleted.
class CTimedCallbackRepeating : public CTimedCallback {
 public:
  CTimedCallbackRepeating(TimedCallbackFunction function, DWORD periodMs);
  // Cancels any start still queued, then stops the timer and unregisters.
  ~CTimedCallbackRepeating() override;

  // Any thread: asks the user-interface thread to start the timer. True when
  // the request was queued; false when the user-interface request queue is
  // not running, and the timer is then never made.
  bool Start();

  // Runs the function; the callback stays.
  void Fire() override;

  // What a start request carries in place of the callback itself.
  std::shared_ptr<TimedCallbackStartTicket> GetStartTicket() const { return m_startTicket; }

 private:
  std::shared_ptr<TimedCallbackStartTicket> m_startTicket;
};
