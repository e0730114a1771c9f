#include "client/shell/admin_authorize_dlg.h"

#include "client/shell/dialog_template.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/message_box.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

namespace {
constexpr const char* kIdUser = "1060";
constexpr const char* kIdPassword = "1001";
constexpr const char* kIdRetryLine = "1112";
}  // namespace

int AdminUserAuthorizeDlg::Prompt(std::wstring& user, std::wstring& password, bool retry) {
  auto window = LoadDialogTemplate(kTemplateAdminAuthorize, DialogProductName());
  if (window == nullptr) {
    user.clear();
    password.clear();
    return platform::ui::IDCANCEL;
  }
  platform::ui::SetStaticTextColour(*window, kIdRetryLine, platform::ui::MakeRgb(255, 0, 0));
  platform::ui::SetShown(*window, kIdRetryLine, retry);
  window->OnClicked(kIdOk, [&] { window->EndModal(platform::ui::IDOK); });
  window->OnClicked(kIdCancel, [&] { window->EndModal(platform::ui::IDCANCEL); });
  window->Show();
  window->Focus(kIdUser);
  const int answer = RunDialogModal(kTemplateAdminAuthorize, *window);
  user = window->GetText(kIdUser).substr(0, kAdminTextMax);
  password = window->GetText(kIdPassword).substr(0, kAdminTextMax);
  // The typed password leaves the window with the caller only.
  window->SetText(kIdPassword, L"");
  return answer;
}

bool AskAdminCredentials(std::wstring& user, std::wstring& password, bool retry) {
  // The dialog is the user-interface thread's; another thread waits for it.
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  bool ok = false;
  auto ask = [&] { ok = AdminUserAuthorizeDlg().Prompt(user, password, retry) == platform::ui::IDOK; };
  if (dispatcher != nullptr && !dispatcher->IsUiThread()) {
    if (!dispatcher->RunAndWait(ask)) return false;
  } else {
    ask();
  }
  return ok;
}

}  // namespace client::shell
