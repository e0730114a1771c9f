#include "client/requests/override_lists.h"

#include <vector>

#include "common/idna/idna.h"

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

// One host part from its ACE form; the part as received when it does not
// decode.
// True when the converter would hand `part` back as it is: no label in the
// ACE form and no empty label. Most hosts are such, and this spares them
// the converter's copies and its lock.
bool PlainLabels(const std::wstring& part) {
  if (part.front() == L'.' || part.back() == L'.' || part.find(L"..") != std::wstring::npos) return false;
  for (std::size_t at = 0; at + 4 <= part.size(); ++at) {
    if ((part[at] | 0x20) == L'x' && (part[at + 1] | 0x20) == L'n' && part[at + 2] == L'-' && part[at + 3] == L'-') {
      return false;
    }
  }
  return true;
}

std::wstring ToUnicode(const std::wstring& part) {
  if (part.empty() || PlainLabels(part)) return part;
  std::string narrow;
  narrow.reserve(part.size());
  for (wchar_t c : part) {
    if (c > 0xFF) return part;
    narrow.push_back(static_cast<char>(c));
  }
  std::vector<wchar_t> out(narrow.size() + 1);
  std::size_t length = narrow.size();
  if (!common::idna::IDNA_convert_from_ACE(narrow.c_str(), &length, out.data())) return part;
  return std::wstring(out.data(), length);
}

std::wstring JoinHost(const std::wstring& subdomain, const std::wstring& domain, const std::wstring& tld) {
  std::wstring host = subdomain;
  if (!host.empty()) host += L'.';
  host += domain;
  if (!host.empty()) host += L'.';
  host += tld;
  return host;
}

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  if (from.empty() || from == to) return;
  for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void UrlPatternList::Clear() {
  m_UserPatterns.clear();
  m_GlobalPatterns.clear();
}

void UrlPatternList::Add(const std::wstring& pattern, bool global) {
  (global ? m_GlobalPatterns : m_UserPatterns).emplace_back(pattern);
}

bool UrlPatternList::Match(const CUrlRecord& url, bool& global) const {
  global = false;
  if (m_UserPatterns.size() > kMaxPatterns) return false;
  for (const CUrlRecord& p : m_UserPatterns) {
    if (url.MatchesPattern(p)) return true;
  }
  global = true;
  if (m_GlobalPatterns.empty() || m_GlobalPatterns.size() > kMaxPatterns) return false;
  for (const CUrlRecord& p : m_GlobalPatterns) {
    if (url.MatchesPattern(p)) return true;
  }
  return false;
}

bool UrlPatternList::Contains(const CUrlRecord& url) const {
  bool global = false;
  return Match(url, global);
}

CUrlRecord BuildOverrideCandidate(const CUrlRecord& url) {
  CUrlRecord candidate = url;
  candidate.subdomain = ToUnicode(url.subdomain);
  candidate.domain = ToUnicode(url.domain);
  candidate.tld = ToUnicode(url.tld);
  ReplaceAll(candidate.raw, JoinHost(url.subdomain, url.domain, url.tld),
             JoinHost(candidate.subdomain, candidate.domain, candidate.tld));
  return candidate;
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

bool OverrideLists::ShouldAllowURL(const CUrlRecord& url, bool& global) const {
  global = false;
  if (!m_Enabled) return false;
  const CUrlRecord candidate = BuildOverrideCandidate(url);
  return m_BuiltInAllows.Match(candidate, global) || m_Allows.Match(candidate, global);
}

bool OverrideLists::ShouldDenyURL(const CUrlRecord& url, bool& global) const {
  global = false;
  if (!m_Enabled) return false;
  return m_Denies.Match(BuildOverrideCandidate(url), global);
}

bool OverrideLists::ShouldGlobalAllowURL(const CUrlRecord& url) const { return m_GlobalAllows.Contains(url); }

}  // namespace client::requests
