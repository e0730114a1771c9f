// The event protocol that both worker base classes share: the worker's six
// events, its wait loop, and the waits its owners use.
//
// A worker sleeps until stop, work or signal is set, its message queue has
// input, or its time-out runs out; then it runs one of its steps. Work is
// tested before stop, so a request pending at Stop still gets its DoWork.
// The events are held by shared pointer, so an owner can keep waiting for
// `end` after the worker object has deleted itself.
#pragma once

#include <functional>

#include "platform/base/win_types.h"
#include "platform/sync/event.h"

struct WorkerEvents {
  platform::Event stop;        // set by Stop; never cleared
  platform::Event work;        // set by requests; cleared by the loop before DoWork
  platform::Event busy;        // set while DoWork runs
  platform::Event signal;      // set by SignalAndWait; cleared before OnSignal
  platform::Event signalDone;  // set after OnSignal
  platform::Event end;         // set once the loop has ended; never cleared

  // The steps the loop calls; each false ends it (OnSignal's result is ignored).
  struct Steps {
    std::function<bool()> doWork;
    std::function<bool()> onTimeout;
    std::function<bool()> onSignal;
  };

  // Runs the wait loop on the worker's thread until a step returns false, the
  // stop event is met with no work pending, a quit message arrives or the
  // wait fails. A negative time-out means none. Does not set `end`.
  void RunLoop(LONG timeoutMs, const Steps& steps);

  // Owner side. `started` tells whether the worker's thread exists; the
  // pumping waits return at once when it does not, and stop waiting when
  // the worker's loop has ended, since nobody would answer them then.
  void WaitWhileBusy(bool started);
  // Sets `callerEvent` and the work event unless `callerEvent` is set
  // already (a request is in progress); with `pump`, then pumps while
  // `callerEvent` stays set (the worker's DoWork clears it).
  void RequestWorkAndWait(platform::Event& callerEvent, bool pump, bool started);
  // Returns once OnSignal has run for this signal.
  void SignalAndWait(bool started);
  // Sets stop and pumps until the loop has ended.
  void StopAndWait(bool started);
};
