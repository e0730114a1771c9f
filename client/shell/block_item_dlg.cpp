#include "client/shell/block_item_dlg.h"

#include "client/settings/session_facade.h"
#include "client/shell/app_message_box.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {

namespace {
constexpr const char* kIdPrompt = "1081";
constexpr const char* kIdItem = "1082";
constexpr const char* kIdThisUser = "1083";
constexpr const char* kIdAllUsers = "1084";
constexpr int kKeywordWidth = 464;
constexpr int kKeywordHeight = 140;
constexpr std::size_t kShortNameLimit = 30;
constexpr std::size_t kShortNameKept = 27;
}  // namespace

BlockItemHost InstalledBlockItemHost() {
  BlockItemHost host;
  host.userName = [] { return client::settings::Session_GetUserName(); };
  host.addBlockSite = [](const std::wstring& site, bool global) {
    return client::settings::Session_AddBlockSite(site, global);
  };
  host.addBlockWord = [](const std::wstring& word, bool global) {
    return client::settings::Session_AddBlockWord(word, global);
  };
  host.messageBox = [](const std::wstring& text, unsigned flags) { return AppMessageBox(text, flags); };
  return host;
}

std::wstring ShortUserName(const std::wstring& name) {
  if (name.size() <= kShortNameLimit) return name;
  return name.substr(0, kShortNameKept) + L"...";
}

bool CBlockItemDlg::OnOk(int mode, const std::wstring& item, bool allUsers) {
  bool blocked = false;
  if (mode == Mode_Site) {
    if (m_host.addBlockSite) RunOffTheLoop([&] { blocked = m_host.addBlockSite(item, allUsers); });
    if (!blocked && m_host.messageBox) {
      m_host.messageBox(BundleString(596, L"The site could not be blocked. Please try again from the %s web site.",
                                     {DialogShortProductName()}),
                        platform::ui::MB_ICONERROR);
    }
    return blocked;
  }
  if (m_host.addBlockWord) RunOffTheLoop([&] { blocked = m_host.addBlockWord(item, allUsers); });
  if (m_host.messageBox) {
    if (blocked) {
      m_host.messageBox(BundleString(598, L"The word has been blocked."), platform::ui::MB_ICONINFORMATION);
    } else {
      m_host.messageBox(BundleString(597, L"The word could not be blocked. Please try again from the %s web site.",
                                     {DialogShortProductName()}),
                        platform::ui::MB_ICONERROR);
    }
  }
  return blocked;
}

int CBlockItemDlg::BlockSite(bool scopeSwitch) { return Run(Mode_Site, scopeSwitch); }

int CBlockItemDlg::BlockKeyword(bool scopeSwitch) { return Run(Mode_Keyword, scopeSwitch); }

int CBlockItemDlg::Run(int mode, bool scopeSwitch) {
  if (mode != Mode_Site && mode != Mode_Keyword) return 0;
  auto window = LoadDialogTemplate(kTemplateBlockItem, DialogProductName());
  if (window == nullptr) return platform::ui::IDCANCEL;
  if (mode == Mode_Site) {
    window->SetText(kIdPrompt, BundleString(590, L"Type the address of the web site to block:"));
    const std::wstring user = ShortUserName(m_host.userName ? m_host.userName() : std::wstring());
    window->SetText(kIdThisUser, BundleString(592, L"Block it for %s only", {user}));
    window->SetText(kIdAllUsers, BundleString(593, L"Block it for all users of this account"));
  } else {
    window->SetText(kIdPrompt, BundleString(591, L"Type the word or phrase to block:"));
    platform::ui::SetShown(*window, kIdThisUser, false);
    platform::ui::SetShown(*window, kIdAllUsers, false);
    platform::ui::ResizeWindow(*window, kKeywordWidth, kKeywordHeight);
  }
  window->SetChecked(kIdThisUser, true);
  window->SetSensitive(kIdThisUser, scopeSwitch);
  window->SetSensitive(kIdAllUsers, scopeSwitch);
  window->OnClicked(kIdOk, [&] {
    // The switch off means this member only, whatever the buttons say.
    const bool allUsers = scopeSwitch && window->IsChecked(kIdAllUsers);
    window->SetSensitive(kDialogRoot, false);
    const bool done = OnOk(mode, window->GetText(kIdItem), allUsers);
    window->SetSensitive(kDialogRoot, true);
    if (done) window->EndModal(platform::ui::IDOK);
  });
  window->OnClicked(kIdCancel, [&] { window->EndModal(platform::ui::IDCANCEL); });
  window->Show();
  window->Focus(kIdItem);
  return RunDialogModal(kTemplateBlockItem, *window);
}

}  // namespace client::shell
