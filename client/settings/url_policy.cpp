#include "client/settings/url_policy.h"

#include <cwctype>

namespace client::settings {
namespace {

UrlPolicyFactory& Factory() {
  static UrlPolicyFactory factory;
  return factory;
}

bool HostMatches(const std::wstring& host, std::wstring pattern) {
  pattern = UrlHost(pattern);
  if (pattern.empty()) return false;
  if (host == pattern) return true;
  return host.size() > pattern.size() && host.compare(host.size() - pattern.size(), pattern.size(), pattern) == 0 &&
         host[host.size() - pattern.size() - 1] == L'.';
}

bool AnyMatches(const std::wstring& host, const std::vector<std::wstring>& patterns) {
  for (const auto& p : patterns) {
    if (HostMatches(host, p)) return true;
  }
  return false;
}

}  // namespace

void SetUrlPolicyFactory(UrlPolicyFactory factory) { Factory() = std::move(factory); }

std::unique_ptr<UrlPolicy> MakeUrlPolicy(const common::fieldtext::PrefsText* prefs) {
  if (Factory()) return Factory()(prefs);
  return std::make_unique<OverrideUrlPolicy>(prefs);
}

std::wstring UrlHost(const std::wstring& url) {
  std::size_t start = url.find(L"://");
  start = start == std::wstring::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of(L"/?#:", start);
  std::wstring host = url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  for (wchar_t& c : host) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return host;
}

OverrideUrlPolicy::OverrideUrlPolicy(const common::fieldtext::PrefsText* prefs) {
  if (prefs) {
    m_hasUser = true;
    m_user = prefs->GetString(L"|user|");
    const std::wstring password = prefs->GetString(L"|password|");
    DownloadGlobalPrefsFile(static_cast<DWORD>(prefs->GetInt(L"|globaloverridesver|")));
    ReadGlobalAllowList(m_globalAllow);
    DownloadUserPrefsFile(m_user, password, static_cast<DWORD>(prefs->GetInt(L"|localoverridesver|")));
    ReadUserAllowList(m_user, m_allow);
    ReadUserDenyList(m_user, m_deny);
  } else if (IsUserPrefsFileCurrent()) {
    ReadUserAllowList(L"*", m_allow);
    ReadUserDenyList(L"*", m_deny);
  }
}

int OverrideUrlPolicy::CheckSite(const std::wstring& url, std::wstring&, const VideoPageChecks&, PageCategories*) {
  if (!m_hasUser) return LWB_Block_NotLoggedIn;
  const std::wstring host = UrlHost(url);
  if (AnyMatches(host, m_allow.Global())) return LWB_Allow_OverrideGlobal;
  if (AnyMatches(host, m_allow.PerUser())) return LWB_Allow_Override;
  if (AnyMatches(host, m_deny.Global())) return LWB_Block_OverrideGlobal;
  if (AnyMatches(host, m_deny.PerUser())) return LWB_Block_Override;
  if (AnyMatches(host, m_globalAllow.Global())) return LWB_Allow_Override;
  return LWB_Allow;
}

}  // namespace client::settings
