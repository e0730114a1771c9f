#include "client/shell/ksd/system_tray.h"

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/disablement.h"
#include "client/settings/session_facade.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/main_window.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "platform/resources/resource_module.h"
#include "client/shell/ui_request_manager.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "platform/ui/message_window.h"

namespace client::shell {
namespace {

bool g_trayMenuEnabled = true;
// The tray whose exported menu follows the switch.
CSystemTray* g_tray = nullptr;

std::wstring Cut(const std::wstring& text, std::size_t limit) { return text.substr(0, limit); }

}  // namespace

void SetTrayMenuEnabled(bool enabled) {
  g_trayMenuEnabled = enabled;
  if (g_tray != nullptr) g_tray->RefreshMenu();
}
bool IsTrayMenuEnabled() { return g_trayMenuEnabled; }

std::unique_ptr<CSystemTray> CSystemTray::Create(int iconKind, const std::wstring& tip, TrayHost host) {
  std::unique_ptr<CSystemTray> tray(new CSystemTray(std::move(host)));
  platform::ui::StatusIconHandlers handlers;
  CSystemTray* self = tray.get();
  handlers.doubleClick = [self] { self->OnDoubleClick(); };
  handlers.rightClick = [self](bool control, bool shift) { self->OnRightClick(control, shift); };
  tray->m_icon = platform::ui::StatusIcon::Create(IconFileForKind(iconKind), Cut(tip, kTrayTipLimit - 1),
                                                  std::move(handlers));
  if (!tray->m_icon) return nullptr;
  tray->m_iconKind = iconKind;
  g_tray = self;
  SetTrayMenuEnabled(true);
  tray->m_check = platform::ui::StartUiTimeout(kTrayMenuCheckMs, [self] {
    self->RefreshMenu();
    return true;
  });
  return tray;
}

CSystemTray::~CSystemTray() {
  platform::ui::StopUiTimeout(m_check);
  if (g_tray == this) g_tray = nullptr;
}

void CSystemTray::SetIconKind(int kind) {
  m_iconKind = kind;
  m_icon->SetImage(IconFileForKind(kind));
  // A new kind is a new state of the member's: logged in or out, filtering
  // on or off.
  RefreshMenu();
}

void CSystemTray::SetTooltip(const std::wstring& tip) { m_icon->SetTooltip(Cut(tip, kTrayTipLimit - 1)); }

void CSystemTray::ShowBalloon(const std::wstring& title, const std::wstring& text, int timeoutMs, int icon) {
  if (m_host.notify) m_host.notify(Cut(title, 63), Cut(text, 255), timeoutMs, icon >= 1 && icon <= 4 ? icon : 0);
}

void CSystemTray::OnDoubleClick() {
  if (!IsTrayMenuEnabled()) return;
  common::log::DebugLogFile::Instance().Status(L"Inside OnTray Notification");
  if (m_host.openAdmin) m_host.openAdmin();
}

void CSystemTray::OnRightClick(bool control, bool shift) {
  if (!IsTrayMenuEnabled() || !m_host.facts) return;
  TrayMenuPlan plan = PlanTrayMenu(m_host.facts(control && shift));
  if (plan.releaseSessionLock && m_host.releaseSessionMutex) {
    // Whether someone is logged in is read again once a login under way
    // has let the mutex go.
    m_host.releaseSessionMutex();
    plan = PlanTrayMenu(m_host.facts(control && shift));
  }
  std::unique_ptr<platform::ui::TrayMenu> menu = BuildMenu(plan);
  if (!menu) return;
  m_icon->Popup(std::move(menu), [this](unsigned command) { Chosen(command); });
}

void CSystemTray::RefreshMenu() {
  if (!IsTrayMenuEnabled() || !m_host.facts) {
    m_exported.reset();
    m_icon->Export(nullptr, {});
    return;
  }
  // The menu as a plain right click would show it; the support menu is
  // only ever asked for.
  const TrayMenuFacts facts = m_host.facts(false);
  if (m_exported == facts) return;
  std::unique_ptr<platform::ui::TrayMenu> menu = BuildMenu(PlanTrayMenu(facts));
  if (!menu) return;
  m_exported = facts;
  m_icon->Export(std::move(menu), [this](unsigned command) { Chosen(command); });
}

std::unique_ptr<platform::ui::TrayMenu> CSystemTray::BuildMenu(const TrayMenuPlan& plan) const {
  const auto module = platform::resources::CurrentModule();
  const std::optional<std::string> menus =
      module ? module->LoadBytes(platform::resources::kTypeMenu, kTrayMenuResource) : std::nullopt;
  if (!menus) return nullptr;
  auto menu = platform::ui::TrayMenu::Create(*menus, "menu" + std::to_string(plan.position));
  if (!menu) return nullptr;
  for (int i = 0; i < plan.removeLast; ++i) menu->RemoveLast();
  for (const UINT command : plan.remove) menu->Remove(command);
  for (const auto& [command, label] : plan.relabel) menu->Relabel(command, label);
  if (plan.defaultItem != 0) menu->SetDefault(plan.defaultItem);
  menu->TidySeparators();
  return menu;
}

void CSystemTray::Chosen(unsigned command) {
  if (m_host.command) m_host.command(command);
}

TrayHost InstalledTrayHost(std::function<bool()> saveLoginOn) {
  TrayHost host;
  host.facts = [saveLoginOn](bool controlAndShift) {
    using client::server::ReadRegString;
    TrayMenuFacts facts;
    facts.esr = client::server::IsESR();
    facts.filteringOff = client::settings::Session_IsFilteringDisabled();
    facts.controlAndShift = controlAndShift;
    facts.loggedIn = client::settings::Session_IsLoggedIn();
    facts.testingEnabled = ReadRegString(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Testing", L"", L"") == L"TOVEX";
    facts.disableItemAvailable =
        !client::settings::IsDisableFeatureFlagMissing() &&
        !ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"LastAdminUser", L"").empty() &&
        !ReadRegString(HKEY_LOCAL_MACHINE, client::server::kSettingsKey, L"HelpID", L"").empty();
    facts.saveLoginOn = saveLoginOn && saveLoginOn();
    const client::settings::SupportSwitches switches;
    facts.supportCodeMissing = switches.IsSupportInstallCodeMissing(client::settings::Session_GetUserName());
    facts.logViewAllowed = client::settings::Session_IsLogViewAllowed();
    facts.shortUserName = client::settings::Session_GetShortUserName(kTrayUserNameLength);
    facts.roamingText = switches.GetRoamingMenuText();
    facts.logoutLabel = BundleString(kStringLogoutLabel, L"Log out ", {});
    facts.logViewSupportLabel = BundleString(kStringLogViewSupport, L"Activity log (support)", {});
    facts.logViewLabel = BundleString(kStringLogView, L"Activity log", {});
    return facts;
  };
  host.openAdmin = [] { UIServicesProxy().ShowAdmin(false); };
  host.command = [](UINT command) {
    if (HWND window = GetMainWindowHandle()) platform::PostMessage(window, WM_COMMAND, command, 0);
  };
  host.notify = [](const std::wstring& title, const std::wstring& text, int timeoutMs, int icon) {
    // Balloons are desktop notifications, shown by the request queue's
    // thread through the toast bridge; without the bridge they are logged.
    if (GetUIRequestManager().ToastsOn()) {
      UIServicesProxy().ShowNote(title, text, timeoutMs, icon);
    } else {
      common::log::DebugLogFile::Instance().StatusDetail(title, text);
    }
  };
  return host;
}

}  // namespace client::shell
