#include "client/shell/ksd/ui_thread_call.h"

#include <atomic>
#include <thread>

#include "client/shell/ksd/login_dialog.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

bool RunOnUiThread(std::function<void()> task) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  return dispatcher != nullptr && dispatcher->RunAndWait(std::move(task));
}

bool RunBesideUiLoop(const std::function<void()>& work) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher == nullptr || !dispatcher->IsUiThread()) return false;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
    dispatcher->Wake();
  });
  dispatcher->PumpUntil([&] { return finished.load(); });
  if (!finished.load()) {
    // The program stops: nothing may wait for a window any more.
    CLoginDialog::AbandonAll(true);
    dispatcher->Close();
  }
  worker.join();
  return true;
}

}  // namespace client::shell
