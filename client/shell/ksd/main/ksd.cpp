// ksd: the client program, one per logged-in user, started by the core. Its
// main thread is the user-interface thread: it opens the display (a client
// started without one runs headless: boxes go to the log and standard
// error), starts the client, runs the user-interface dispatcher's loop (the
// queue's requests, GTK's windows and the timers of the time allowance)
// until SIGTERM or SIGINT, and stops the client. Exit status 0 after a
// stop, 1 when the start-up ended it.
#include <string>
#include <thread>

#include "client/shell/ksd/pc_app.h"
#include "platform/launch/client_process.h"
#include "platform/launch/stop_signals.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/ui_dispatcher.h"

int main(int argc, char** argv) {
  // Before anything else: non-dumpable, and what the core handed over taken
  // (platform/launch/client_process.h).
  platform::launch::BeginClientProcess();
  // Before any thread is started, so that every one inherits the mask.
  platform::launch::BlockStopSignals();

  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  platform::ui::OpenDisplay("ksd");
  // The thread's message queue exists before the dispatcher watches it.
  platform::PeekMessage(nullptr, PM_NOREMOVE);
  platform::ui::UiDispatcher dispatcher;
  platform::ui::UiDispatcher::SetCurrent(&dispatcher);
  client::shell::CPCAppApp app;
  const bool started = app.InitInstance(platform::text::Utf8ToWide(commandLine));
  if (started) {
    std::thread signals([&dispatcher] {
      platform::launch::WaitForStopSignal();
      dispatcher.Quit(0);
    });
    signals.detach();
    dispatcher.Run();
  }
  app.ExitInstance();
  platform::ui::UiDispatcher::SetCurrent(nullptr);
  return started ? 0 : 1;
}
