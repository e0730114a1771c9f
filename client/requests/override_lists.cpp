#include "client/requests/override_lists.h"

#include <utility>
#include <vector>

namespace client::requests {
namespace {

// The sites everybody may always visit: the product's and its maker's own
// sites and the services the product works with.
constexpr const wchar_t* kBuiltInSites[] = {
    L"*.kinshield.com",       L"*.kinshield-classic.com", L"*.kinshield.co.uk",  L"*.kinshield-denied.com",
    L"*.kinshield-signup.com", L"*.kinshield-family.com", L"*.kinshield-safe.com", L"*.kinshield-maker.com",
    L"*.kinshield-support.com", L"*.kinshield-stats.com", L"*.kinshield-rating.com", L"*.kinshield-update.com",
    L"*.kinshield-sectest.com",
};

}  // namespace

void UrlPatternList::Clear() {
  m_UserPatterns.clear();
  m_GlobalPatterns.clear();
}

void UrlPatternList::Add(const std::wstring& pattern, bool global) {
  usagelog::CUrlRecord record(pattern);
  std::wstring core = usagelog::PatternCore(record);
  (global ? m_GlobalPatterns : m_UserPatterns).push_back(Pattern{std::move(record), std::move(core)});
}

bool UrlPatternList::MatchAny(const std::vector<Pattern>& patterns, const usagelog::CUrlRecord& url) {
  for (const Pattern& p : patterns) {
    if (url.MatchesPattern(p.record, p.core)) return true;
  }
  return false;
}

bool UrlPatternList::Match(const usagelog::CUrlRecord& url, bool& global) const {
  global = false;
  if (m_UserPatterns.size() > kMaxPatterns) return false;
  if (MatchAny(m_UserPatterns, url)) return true;
  global = true;
  if (m_GlobalPatterns.empty() || m_GlobalPatterns.size() > kMaxPatterns) return false;
  return MatchAny(m_GlobalPatterns, url);
}

bool UrlPatternList::Contains(const usagelog::CUrlRecord& url) const {
  bool global = false;
  return Match(url, global);
}

OverrideLists::OverrideLists() {
  for (const wchar_t* site : kBuiltInSites) m_BuiltInAllows.Add(site, true);
}

void OverrideLists::Load(const std::wstring& user, const std::wstring& password, DWORD localVersion,
                         DWORD globalVersion) {
  settings::DownloadGlobalPrefsFile(globalVersion);
  settings::ReadGlobalAllowList(m_GlobalAllows);
  settings::DownloadUserPrefsFile(user, password, localVersion);
  settings::ReadUserAllowList(user, m_Allows);
  settings::ReadUserDenyList(user, m_Denies);
}

void OverrideLists::LoadDefaultOverrides() {
  if (!settings::IsUserPrefsFileCurrent()) return;
  settings::ReadUserAllowList(L"*", m_Allows);
  settings::ReadUserDenyList(L"*", m_Denies);
}

bool OverrideLists::ShouldAllowURL(const usagelog::CUrlRecord& url, bool& global) const {
  global = false;
  if (!m_Enabled) return false;
  // Most hosts carry no encoded label: they are matched as they are, without
  // a copy of the record per question.
  if (usagelog::IsOwnCandidate(url)) return m_BuiltInAllows.Match(url, global) || m_Allows.Match(url, global);
  const usagelog::CUrlRecord candidate = usagelog::BuildOverrideCandidate(url);
  return m_BuiltInAllows.Match(candidate, global) || m_Allows.Match(candidate, global);
}

bool OverrideLists::ShouldDenyURL(const usagelog::CUrlRecord& url, bool& global) const {
  global = false;
  if (!m_Enabled) return false;
  if (usagelog::IsOwnCandidate(url)) return m_Denies.Match(url, global);
  return m_Denies.Match(usagelog::BuildOverrideCandidate(url), global);
}

bool OverrideLists::ShouldGlobalAllowURL(const usagelog::CUrlRecord& url) const { return m_GlobalAllows.Contains(url); }

}  // namespace client::requests
