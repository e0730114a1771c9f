// ksd: the client program, one per logged-in user, started by the core. It
// runs in the foreground until SIGTERM or SIGINT; exit status 0 after a
// stop, 1 when the start-up ended it.
#include <signal.h>

#include <string>

#include "client/shell/ksd/pc_app.h"
#include "platform/launch/client_process.h"
#include "platform/text/codec.h"

int main(int argc, char** argv) {
  // Before anything else: non-dumpable, and what the core handed over taken
  // (platform/launch/client_process.h).
  platform::launch::BeginClientProcess();
  // Every thread the client starts inherits the mask, so the signals reach
  // sigwait below and never a thread of a library.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  client::shell::CPCAppApp app;
  const bool started = app.InitInstance(platform::text::Utf8ToWide(commandLine));
  if (started) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  app.ExitInstance();
  return started ? 0 : 1;
}
