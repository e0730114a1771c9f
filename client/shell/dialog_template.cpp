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
  if (window != nullptr) window->SetText(kDialogRoot, caption);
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

void RunOffTheLoop(const std::function<void()>& work) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher == nullptr || !dispatcher->IsUiThread()) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    dispatcher->Wake();
  });
  dispatcher->PumpUntil([&] { return done.load(); });
  worker.join();
}

std::wstring DialogProductName() { return client::server::GetProductName(platform::resources::CurrentModule().get()); }

std::wstring DialogShortProductName() {
  return client::server::GetShortProductName(platform::resources::CurrentModule().get());
}

}  // namespace client::shell
