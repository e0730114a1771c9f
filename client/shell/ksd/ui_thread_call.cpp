#include "client/shell/ksd/ui_thread_call.h"

#include "client/shell/dialog_template.h"
#include "client/shell/ksd/login_dialog.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

bool RunOnUiThread(std::function<void()> task) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  return dispatcher != nullptr && dispatcher->RunAndWait(std::move(task));
}

bool RunBesideUiLoop(const std::function<void()>& work) {
  return RunBesideTheLoop(work, [] { CLoginDialog::AbandonAll(true); });
}

}  // namespace client::shell
