#include "client/shell/time_extend_dlg.h"

#include <memory>

#include "client/server/registry_access.h"
#include "client/server/web_api_comms.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_time.h"
#include "client/shell/app_message_box.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/text/ascii_case.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {

namespace {
// GetNoticeDisplayTime of the application settings.
constexpr int kNoticeDisplayMs = 8000;
constexpr const char* kIdMessage = "1078";
constexpr const char* kIdDurations = "1079";
constexpr const char* kIdAdminUser = "1080";
constexpr const char* kIdAdminPassword = "1081";
constexpr int kStringMessage = 705;
constexpr int kStringFailed = 706;
constexpr int kStringFirstDuration = 707;
constexpr int kDurations[] = {300, 600, 900, 1800, 3600};
const wchar_t* const kDurationFallbacks[] = {L"5 minutes", L"10 minutes", L"15 minutes", L"30 minutes", L"1 hour"};
}  // namespace

TimeExtendHost InstalledTimeExtendHost() {
  TimeExtendHost host;
  host.loggedInUser = [] {
    return client::settings::Session_IsLoggedIn() ? client::settings::Session_GetUserName() : std::wstring();
  };
  host.adminUserSetting = [] {
    // "AdminUser" is the installation's; without it, the parent's name the
    // last login reply gave (what the parent's password is checked against).
    const std::wstring installed =
        client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"AdminUser", L"");
    if (!installed.empty()) return installed;
    return client::server::ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"LastAdminUser", L"");
  };
  host.accountTimeUsage = [] { client::settings::Session_AccountTimeUsage(); };
  host.extend = [](const std::wstring& user, const std::wstring& adminUser, const std::wstring& adminPassword,
                   std::int32_t seconds, std::int32_t& remaining) {
    return static_cast<int>(
        client::server::CWebAPIComms().ExtendTimeBank(user, adminUser, adminPassword, seconds, remaining));
  };
  host.setTimeBank = [](std::uint32_t seconds) { client::settings::Session_SetTimeBankSeconds(seconds); };
  host.resetTimeWarnings = [] { client::settings::Session_ResetTimeWarnings(); };
  host.showTimeRemaining = [](std::uint32_t seconds) {
    UIServicesProxy().ShowTimeRemaining(seconds, kNoticeDisplayMs);
  };
  host.messageBox = [](const std::wstring& text, unsigned flags) { return AppMessageBox(text, flags); };
  return host;
}

std::int32_t TimeExtendSeconds(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kDurations))) return kDurations[0];
  return kDurations[index];
}

CTimeExtendDlg::CTimeExtendDlg(TimeExtendHost host) : m_host(std::move(host)) {
  if (m_host.loggedInUser) m_userName = m_host.loggedInUser();
  if (m_host.adminUserSetting) m_adminUser = m_host.adminUserSetting();
}

std::wstring CTimeExtendDlg::Message() const {
  return BundleString(kStringMessage, L"Give %s more computer time today.", {m_userName});
}

bool CTimeExtendDlg::IsStillLoggedIn() const {
  const std::wstring now = m_host.loggedInUser ? m_host.loggedInUser() : std::wstring();
  return !now.empty() && platform::text::EqualsNoCase(now, m_userName);
}

bool CTimeExtendDlg::OnOk(const std::wstring& adminUser, const std::wstring& adminPassword, int durationIndex) {
  const std::int32_t seconds = TimeExtendSeconds(durationIndex);
  if (IsStillLoggedIn() && m_host.accountTimeUsage) m_host.accountTimeUsage();
  int status = -1;
  std::int32_t remaining = 0;
  if (m_host.extend) {
    RunOffTheLoop([&] { status = m_host.extend(m_userName, adminUser, adminPassword, seconds, remaining); });
  }
  if (status != 0) {
    if (m_host.messageBox) {
      m_host.messageBox(BundleString(kStringFailed,
                                     L"The time could not be added. Please check the parent's user name and password, "
                                     L"or add the time from the %s web site.",
                                     {DialogShortProductName()}),
                        platform::ui::MB_ICONERROR);
    }
    return false;
  }
  // A member who logged out meanwhile keeps the extension at the service;
  // the bank of whoever is logged in now is not theirs to change.
  if (IsStillLoggedIn()) {
    const std::uint32_t left = remaining > 0 ? static_cast<std::uint32_t>(remaining) : 0;
    if (m_host.setTimeBank) m_host.setTimeBank(left);
    if (m_host.resetTimeWarnings) m_host.resetTimeWarnings();
    if (m_host.showTimeRemaining) m_host.showTimeRemaining(left);
  }
  return true;
}

int CTimeExtendDlg::DoModal() {
  auto window = LoadDialogTemplate(kTemplateTimeExtend, DialogProductName());
  if (window == nullptr) return platform::ui::IDCANCEL;
  for (int i = 0; i < static_cast<int>(std::size(kDurations)); ++i) {
    platform::ui::AddComboText(*window, kIdDurations, BundleString(kStringFirstDuration + i, kDurationFallbacks[i]));
  }
  platform::ui::SetComboIndex(*window, kIdDurations, 0);
  window->SetText(kIdMessage, Message());
  window->SetText(kIdAdminUser, m_adminUser);
  window->SetText(kIdAdminPassword, L"");
  window->OnClicked(kIdOk, [&] {
    window->SetSensitive(kDialogRoot, false);
    const bool done = OnOk(window->GetText(kIdAdminUser), window->GetText(kIdAdminPassword),
                           platform::ui::ComboIndex(*window, kIdDurations));
    window->SetSensitive(kDialogRoot, true);
    if (done) window->EndModal(platform::ui::IDOK);
  });
  window->OnClicked(kIdCancel, [&] { window->EndModal(platform::ui::IDCANCEL); });
  window->Show();
  window->Focus(kIdAdminPassword);
  const int answer = RunDialogModal(kTemplateTimeExtend, *window);
  window->SetText(kIdAdminPassword, L"");
  return answer;
}

}  // namespace client::shell
