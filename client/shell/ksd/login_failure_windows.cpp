#include "client/shell/ksd/login_failure_windows.h"

#include "client/shell/ksd/bundle_window.h"
#include "client/shell/ksd/ui_thread_call.h"
#include "client/shell/ui_services_proxy.h"

namespace client::shell {

std::wstring LoginFailureText(const client::settings::CLoginException& failure, const std::wstring& shortProductName) {
  if (!failure.Message().empty()) return failure.Message();
  const int id = static_cast<int>(failure.MessageStringId());
  if (failure.MessageTakesProductName()) return BundleString(id, L"%s could not log you in.", {shortProductName, shortProductName});
  return BundleString(id, L"The login could not be completed.");
}

int ShowLoginFailureWindow(const std::wstring& text, bool exportControl, const std::wstring& productName) {
  int choice = LoginFailure_Stop;
  const bool ran = RunOnUiThread([&] {
    std::unique_ptr<platform::ui::BuilderWindow> window = MakeBundleWindow(exportControl ? 300 : 170);
    if (window == nullptr) return;
    platform::ui::BuilderWindow* self = window.get();
    window->SetText(exportControl ? "300" : "170", productName);
    window->SetText("1073", text);
    window->OnClicked("1078", [self] { self->EndModal(LoginFailure_Stop); });
    if (!exportControl) window->OnClicked("1077", [self] { self->EndModal(LoginFailure_ReturnToLogin); });
    window->SetKeepAbove(true);
    choice = window->RunModal(LoginFailure_ReturnToLogin);
  });
  return ran ? choice : LoginFailure_Stop;
}

}  // namespace client::shell
