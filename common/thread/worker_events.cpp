#include "common/thread/worker_events.h"

#include "common/thread/thread_message_pump.h"
#include "platform/thread/message_queue.h"

void WorkerEvents::RunLoop(LONG timeoutMs, const Steps& steps) {
  // A thread gets its queue on first peek; posts to it succeed from here on.
  platform::PeekMessage(nullptr, PM_NOREMOVE);
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  platform::Event* const wake[] = {&stop, &work, &signal};
  constexpr DWORD kInput = WAIT_OBJECT_0 + 3;
  for (;;) {
    if (!ThreadMessagePump()) return;
    const DWORD r = platform::WaitForAnyOrInput(wake, timeout);
    if (r == kInput) continue;  // the pump at the top of the pass takes it
    if (r == WAIT_TIMEOUT) {
      if (!steps.onTimeout()) return;
      continue;
    }
    if (r >= kInput) return;  // the wait failed
    // Which event woke the wait does not matter; work comes before stop.
    if (work.IsSet()) {
      busy.Set();
      work.Reset();
      const bool goOn = steps.doWork();
      busy.Reset();
      if (!goOn) return;
    } else if (stop.IsSet()) {
      return;
    } else if (signal.IsSet()) {
      signalDone.Reset();
      signal.Reset();
      steps.onSignal();
      signalDone.Set();
    }
  }
}

void WorkerEvents::WaitWhileBusy(bool started) {
  if (started) PumpingWait(busy, platform::WaitFor::Cleared, &end);
}

void WorkerEvents::RequestWorkAndWait(platform::Event& callerEvent, bool pump, bool started) {
  if (callerEvent.TrySet()) work.Set();
  if (pump && started) PumpingWait(callerEvent, platform::WaitFor::Cleared, &end);
}

void WorkerEvents::SignalAndWait(bool started) {
  signalDone.Reset();
  signal.Set();
  if (started) PumpingWait(signalDone, platform::WaitFor::Set, &end);
}

void WorkerEvents::StopAndWait(bool started) {
  stop.Set();
  if (started) PumpingWait(end, platform::WaitFor::Set);
}
