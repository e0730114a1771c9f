#include "client/shell/dialog_template.h"

#include <atomic>
#include <thread>

#include "client/server/product_settings.h"
#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/message_box.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

std::unique_ptr<platform::ui::BuilderWindow> LoadDialogTemplate(int number, const std::wstring& caption) {
  const auto module = platform::resources::CurrentModule();
  if (module == nullptr) return nullptr;
  const auto xml = module->LoadBytes(platform::resources::kTypeDialog, number);
  if (!xml) return nullptr;
  auto window = platform::ui::BuilderWindow::Create(*xml, kDialogRoot);
  if (window == nullptr) return nullptr;
  window->SetText(kDialogRoot, caption);
  // As in any dialog, Escape is Cancel: the Cancel button's work when there
  // is one, else the close box's.
  window->SetCancelControl(kIdCancel);
  return window;
}

namespace {
DialogShownHook& ShownHook() {
  static DialogShownHook hook;
  return hook;
}
}  // namespace

void SetDialogShownHook(DialogShownHook hook) { ShownHook() = std::move(hook); }

int RunDialogModal(int number, platform::ui::BuilderWindow& window) {
  if (ShownHook()) ShownHook()(number, window);
  return window.RunModal(platform::ui::IDCANCEL);
}

bool RunBesideTheLoop(const std::function<void()>& work, const std::function<void()>& onQuit) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher == nullptr || !dispatcher->IsUiThread()) return false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    dispatcher->Wake();
  });
  dispatcher->PumpUntil([&] { return done.load(); });
  if (!done.load()) {
    // The program stops under the run: nothing may wait for the loop any
    // more, or the join below would wait for good.
    if (onQuit) onQuit();
    dispatcher->Close();
  }
  worker.join();
  return true;
}

void RunOffTheLoop(const std::function<void()>& work) {
  if (!RunBesideTheLoop(work)) work();
}

std::wstring DialogProductName() { return client::server::GetProductName(platform::resources::CurrentModule().get()); }

std::wstring DialogShortProductName() {
  return client::server::GetShortProductName(platform::resources::CurrentModule().get());
}

}  // namespace client::shell
