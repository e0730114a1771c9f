#include "platform/launch/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace platform::launch {
namespace {

sigset_t StopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopSignal() {
  const sigset_t signals = StopSignalSet();
  int signal = 0;
  sigwait(&signals, &signal);
}

}  // namespace platform::launch
