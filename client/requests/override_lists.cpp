#include "client/requests/override_lists.h"

#include <utility>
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
  if (part.front() == L'.' || part.back() == L'.') return false;
  // One pass for both: an empty label ("..") and an ACE prefix.
  const std::size_t size = part.size();
  for (std::size_t at = 0; at + 1 < size; ++at) {
    const wchar_t c = part[at];
    if (c == L'.' && part[at + 1] == L'.') return false;
    if ((c | 0x20) == L'x' && at + 4 <= size && (part[at + 1] | 0x20) == L'n' && part[at + 2] == L'-' &&
        part[at + 3] == L'-') {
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
  CUrlRecord record(pattern);
  std::wstring core = PatternCore(record);
  (global ? m_GlobalPatterns : m_UserPatterns).push_back(Pattern{std::move(record), std::move(core)});
}

bool UrlPatternList::MatchAny(const std::vector<Pattern>& patterns, const CUrlRecord& url) {
  for (const Pattern& p : patterns) {
    if (url.MatchesPattern(p.record, p.core)) return true;
  }
  return false;
}

bool UrlPatternList::Match(const CUrlRecord& url, bool& global) const {
  global = false;
  if (m_UserPatterns.size() > kMaxPatterns) return false;
  if (MatchAny(m_UserPatterns, url)) return true;
  global = true;
  if (m_GlobalPatterns.empty() || m_GlobalPatterns.size() > kMaxPatterns) return false;
  return MatchAny(m_GlobalPatterns, url);
}

bool UrlPatternList::Contains(const CUrlRecord& url) const {
  bool global = false;
  return Match(url, global);
}

namespace {

// True when the candidate of `url` is `url` itself: every host part is
// handed back by the converter as it is.
bool IsOwnCandidate(const CUrlRecord& url) {
  for (const std::wstring* part : {&url.subdomain, &url.domain, &url.tld}) {
    if (!part->empty() && !PlainLabels(*part)) return false;
  }
  return true;
}

}  // namespace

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
  // Most hosts carry no encoded label: they are matched as they are, without
  // a copy of the record per question.
  if (IsOwnCandidate(url)) return m_BuiltInAllows.Match(url, global) || m_Allows.Match(url, global);
  const CUrlRecord candidate = BuildOverrideCandidate(url);
  return m_BuiltInAllows.Match(candidate, global) || m_Allows.Match(candidate, global);
}

bool OverrideLists::ShouldDenyURL(const CUrlRecord& url, bool& global) const {
  global = false;
  if (!m_Enabled) return false;
  if (IsOwnCandidate(url)) return m_Denies.Match(url, global);
  return m_Denies.Match(BuildOverrideCandidate(url), global);
}

bool OverrideLists::ShouldGlobalAllowURL(const CUrlRecord& url) const { return m_GlobalAllows.Contains(url); }

}  // namespace client::requests
