#include "client/shell/auto_update_progress.h"

#include <memory>

#include "client/shell/dialog_template.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"

namespace client::shell {

namespace {

constexpr const char* kIdBar = "1145";
// Red 0xF5, green 0x76, blue 0.
constexpr unsigned kUpdateBarColor = 0x0076F5;

struct Notice {
  AutoUpdateNoticeHost host;
  std::unique_ptr<platform::ui::BuilderWindow> window;
  unsigned lifetime = 0;
};

std::unique_ptr<Notice>& Current() {
  static auto* current = new std::unique_ptr<Notice>;
  return *current;
}

}  // namespace

void ShowAutoUpdateProgress(AutoUpdateNoticeHost host) {
  if (Current() != nullptr) {
    Current()->window->Show();
    return;
  }
  auto notice = std::make_unique<Notice>();
  notice->host = std::move(host);
  notice->window = LoadDialogTemplate(kTemplateAutoUpdateProgress, DialogProductName());
  if (notice->window == nullptr) return;
  if (notice->host.setTrayMenuEnabled) notice->host.setTrayMenuEnabled(false);
  platform::ui::SetKeepAbove(*notice->window);
  platform::ui::SetProgressColor(*notice->window, kIdBar, kUpdateBarColor);
  platform::ui::SetProgressStriped(*notice->window, kIdBar, true);
  notice->lifetime = platform::ui::StartUiTimeout(notice->host.lifetimeMs, [] {
    CloseAutoUpdateProgress();
    return false;
  });
  // Closed by the member before its time: the tray menu comes back too.
  notice->window->OnClose([] {
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([] { CloseAutoUpdateProgress(); });
  });
  notice->window->Show();
  Current() = std::move(notice);
}

bool IsAutoUpdateProgressOpen() { return Current() != nullptr; }

void CloseAutoUpdateProgress() {
  std::unique_ptr<Notice> notice = std::move(Current());
  if (notice == nullptr) return;
  platform::ui::SetProgressStriped(*notice->window, kIdBar, false);
  platform::ui::StopUiTimeout(notice->lifetime);
  if (notice->host.setTrayMenuEnabled) notice->host.setTrayMenuEnabled(true);
  notice->window->Hide();
  // Not destroyed under a handler of its own that may still be running.
  if (auto* dispatcher = platform::ui::UiDispatcher::Current()) {
    Notice* raw = notice.release();
    if (!dispatcher->Post([raw] { delete raw; })) delete raw;
  }
}

}  // namespace client::shell
