#include "client/requests/session_extended.h"

#include <mutex>
#include <optional>

#include "client/requests/extended_app_hooks.h"
#include "client/requests/host_cache.h"
#include "client/requests/im_monitor_commands.h"
#include "client/requests/list_transfer.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/admin_check_requests.h"
#include "client/settings/login_failure.h"
#include "client/settings/session_facade.h"
#include "client/usagelog/session_usage_log.h"
#include "common/log/debug_log_file.h"
#include "common/sysinfo/app_visibility.h"
#include "platform/folders/known_folders.h"
#include "platform/hostdb/address_lookup.h"

namespace client::requests {
namespace {

std::mutex g_hooksLock;
ExtendedAppHooks g_hooks;

ExtendedAppHooks Hooks() {
  std::lock_guard lock(g_hooksLock);
  return g_hooks;
}

template <typename R, typename F, typename... A>
R Call(const F& hook, R neutral, A&&... args) {
  if (!hook) return neutral;
  return hook(std::forward<A>(args)...);
}

template <typename F, typename... A>
void Post(const F& hook, A&&... args) {
  if (hook) hook(std::forward<A>(args)...);
}

// The texts of the two notes when the application gives none.
std::wstring DefaultString(int id, const std::wstring& argument) {
  if (id == kSslBlockNoteText) return argument + L" blocked an encrypted search page; use the safe search instead.";
  if (id == kToastNoteText) return argument + L" is protecting this computer.";
  return std::wstring();
}

class SessionExtended final : public ExtendedServices {
 public:
  bool IsFilteringDisabled() override { return settings::Session_IsFilteringDisabled(); }

  std::wstring GetUserName() override { return settings::Session_GetUserName(); }
  bool IsLogViewAllowed() override { return settings::Session_IsLogViewAllowed(); }
  bool ShouldCategorizeSSL() override { return settings::Session_ShouldCategorizeSSL(); }
  bool IsSaveLoginOn() override { return Call(Hooks().isSaveLoginOn, false); }
  bool IsPopupBlockerOn() override { return settings::Session_IsPopupBlockerOn(); }
  bool IsBadWord(const std::wstring& word) override { return settings::Session_IsBadWord(word); }
  std::wstring GetEmailClientList() override { return settings::Session_GetEmailClientList(); }
  std::wstring GetBadWordList() override { return settings::Session_GetBadWordList(); }
  std::wstring GetPrivacyDataList() override { return settings::Session_GetPrivacyDataList(); }
  std::wstring GetPacketRules() override { return settings::Session_GetPacketRules(); }
  std::wstring GetPacketWatchList() override { return settings::Session_GetPacketWatchList(); }
  SearchTermsView GetSearchTerms() override {
    return {settings::Session_IsSafeSearchOn(), settings::Session_GetSearchTermCriteria()};
  }
  bool AddBlockSite(const std::wstring& site, bool global) override {
    return settings::Session_AddBlockSite(site, global);
  }
  bool AddAllowSite(const std::wstring& site, const std::wstring& adminUser, const std::wstring& adminPassword,
                    bool global) override {
    return settings::Session_AddAllowSite(site, adminUser, adminPassword, global);
  }
  void Logout() override { settings::Session_Logout(); }
  // Forgets the remembered login, then logs out: after it no automatic login
  // brings the member back.
  void LogoutAndForget() override {
    const ExtendedAppHooks hooks = Hooks();
    if (hooks.logoutAndForget) {
      hooks.logoutAndForget();
    } else {
      settings::Session_LogoutAndForget();
    }
  }
  void CheckForUpdates() override {
    const ExtendedAppHooks hooks = Hooks();
    if (hooks.checkForUpdates) {
      hooks.checkForUpdates();
    } else {
      settings::Session_CheckForUpdates();
    }
  }
  std::uint32_t ClientClock() override { return settings::HookClientClock(); }
  void SubmitUsageLog(const usagelog::CUsageLogRequest& record) override { usagelog::Session_SubmitUsageLog(record); }

  bool IsMarkedLoggedOut() override { return Call(Hooks().isMarkedLoggedOut, false); }
  void ClearLastLoginAction() override { settings::Session_ClearLastLoginAction(); }
  bool IsLoggedIn() override { return settings::Session_IsLoggedIn(); }
  void RequestLoginDialog() override { Post(Hooks().requestLoginDialog); }
  bool EnsureLoggedIn() override { return settings::Session_EnsureLoggedIn(); }
  int GetClientState() override {
    const ExtendedAppHooks hooks = Hooks();
    if (hooks.clientState) return hooks.clientState();
    return settings::Session_IsLoggedIn() ? kClientStateLoggedIn : kClientStateLoginWindow;
  }
  void SetPendingLogin(const std::wstring& user, const std::wstring& password, bool option) override {
    Post(Hooks().setPendingLogin, user, password, option);
  }
  void SendMetroLogin() override { Post(Hooks().sendMetroLogin); }
  std::wstring GetLoginStatusText() override { return settings::GetLoginStatusText(); }

  bool SupportsMetroMode() override { return common::sysinfo::CAppVisibility().IsAvailable(); }
  bool IsInMetroMode() override { return common::sysinfo::CAppVisibility().IsAppVisibleOnWindowMonitor(nullptr); }
  std::wstring GetProductName() override { return server::GetProductName(nullptr); }
  std::wstring GetShortProductName() override { return server::GetShortProductName(nullptr); }
  std::wstring FormatStringResource(int id, const std::wstring& argument) override {
    const ExtendedAppHooks hooks = Hooks();
    return hooks.formatString ? hooks.formatString(id, argument) : DefaultString(id, argument);
  }
  void ShowNote(const std::wstring& title, const std::wstring& text) override { settings::HookShowNote(title, text); }
  void HideAllWindows() override { Post(Hooks().hideAllWindows); }
  void ShowAdmin(bool autoLogin) override { Post(Hooks().showAdmin, autoLogin); }
  void ShowLogViewer() override { Post(Hooks().showLogViewer); }
  void PickProgramToBlock() override { Post(Hooks().pickProgramToBlock); }
  void BlockKeyword() override { Post(Hooks().blockKeyword); }
  void ShowTimeRemainingNote() override { Post(Hooks().showTimeRemainingNote); }
  void ShowTimeExtend() override { Post(Hooks().showTimeExtend); }

  bool IsAccessCodeRight(std::wstring_view code) override { return settings::VerifyAccessCode(code); }
  void LogStatus(const std::wstring& text) override { common::log::DebugLogFile::Instance().Status(text); }

  bool UseListFiles() override { return Call(Hooks().isSocketFilterMode, false); }
  std::filesystem::path ListFileFolder() override {
    const std::uint32_t uid = platform::folders::CurrentUid();
    std::filesystem::path folder = platform::folders::UserRuntimeFolder(uid);
    if (folder.empty() || !platform::folders::EnsurePrivateFolder(folder, uid)) return std::filesystem::path();
    return folder;
  }
  // Through the host cache, as the URL decision asks: an address's
  // certificate is read once, however often the socket filter asks.
  std::wstring ResolveCertificateUrl(const std::wstring& host) override {
    return CertificateUrlOf(GetHostCache(), host);
  }
  // Resolved at most once successfully per process; a failure is tried again
  // at the next request.
  std::wstring ResolveSearchHostAddress() override {
    std::lock_guard lock(m_searchLock);
    if (m_searchAddress.empty()) {
      std::wstring address;
      if (platform::hostdb::LookUpFirstIPv4Address(kSearchNoSslHost, L"443", address)) m_searchAddress = address;
    }
    return m_searchAddress;
  }

  // The monitors answer these; until they are bound every order is taken.
  // The monitor commands get their body back whole, as the monitors read it.
  std::wstring WatchCommand(std::wstring_view command, std::wstring_view argument) override {
    std::wstring body(command);
    if (!argument.empty()) {
      body += L' ';
      body += argument;
    }
    const std::optional<std::wstring> reply = im::ProcessMonitorCommand(body);
    return reply ? *reply : L"PX:ok";
  }

 private:
  std::mutex m_searchLock;
  std::wstring m_searchAddress;
};

}  // namespace

void SetExtendedAppHooks(ExtendedAppHooks hooks) {
  std::lock_guard lock(g_hooksLock);
  g_hooks = std::move(hooks);
}

ExtendedServices& SessionExtendedServices() {
  static SessionExtended services;
  return services;
}

}  // namespace client::requests
