#include "client/usagelog/url_record.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/idna/idna.h"
#include "common/text/compare.h"

namespace client::usagelog {
namespace {

// Equal without case, or either is exactly "*".
bool IsAny(std::wstring_view text) { return text.size() == 1 && text[0] == L'*'; }
bool SameOrAny(std::wstring_view a, std::wstring_view b) {
  return IsAny(a) || IsAny(b) || common::text::EqualsNoCase(a, b);
}

std::wstring_view BeforeLastDot(std::wstring_view text) {
  const std::size_t dot = text.rfind(L'.');
  return dot == std::wstring_view::npos ? std::wstring_view() : text.substr(0, dot);
}

std::wstring_view AfterLastDot(std::wstring_view text) {
  const std::size_t dot = text.rfind(L'.');
  return dot == std::wstring_view::npos ? text : text.substr(dot + 1);
}

bool AllDigits(std::wstring_view text) {
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

bool IsDigitAt(std::wstring_view text, std::size_t pos) {
  return pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9';
}

// One to three digits and any character but a line end, `groups` times, then
// one to three digits, from `pos` on.
bool AddressAt(std::wstring_view text, std::size_t pos, int groups) {
  if (groups == 0) return IsDigitAt(text, pos);
  for (std::size_t n = 1; n <= 3 && IsDigitAt(text, pos + n - 1); ++n) {
    const std::size_t any = pos + n;
    if (any < text.size() && text[any] != L'\n' && text[any] != L'\r' && AddressAt(text, any + 1, groups - 1)) {
      return true;
    }
  }
  return false;
}

// Four numbers of up to three digits with any character between them,
// anywhere in the host: a host such as "10-1-2-3.example.net" counts as an
// address too.
bool LooksLikeAddress(std::wstring_view host) {
  for (std::size_t pos = 0; pos < host.size(); ++pos) {
    if (AddressAt(host, pos, 3)) return true;
  }
  return false;
}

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

// One host part from its ACE form; the part as received when it does not
// decode.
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

CUrlRecord::CUrlRecord(const std::wstring& text) { Assign(text); }

void CUrlRecord::Assign(std::wstring_view text) {
  // Every part is assigned in place, so a record parsed again keeps its
  // buffers.
  raw.assign(text);
  subdomain.clear();
  domain.clear();
  tld.clear();
  ip.clear();
  https = false;
  isIP = false;
  std::wstring_view host = raw;
  if (host.substr(0, 7) == L"http://") host.remove_prefix(7);
  if (host.substr(0, 8) == L"https://") {
    host.remove_prefix(8);
    https = true;
  }
  if (const std::size_t slash = host.find(L'/'); slash != std::wstring_view::npos) host = host.substr(0, slash);
  if (const std::size_t colon = host.find(L':'); colon != std::wstring_view::npos) host = host.substr(0, colon);

  if (LooksLikeAddress(host)) {
    subdomain = domain = ip = host;
    isIP = true;
    return;
  }

  const std::wstring_view last = AfterLastDot(host);
  const std::wstring_view rest = BeforeLastDot(host);
  const std::wstring_view second = AfterLastDot(rest);
  tld = last;
  static constexpr std::wstring_view kGenericWords[] = {L"com", L"org", L"net", L"edu", L"gov", L"co"};
  for (std::wstring_view generic : kGenericWords) {
    if (!common::text::EqualsNoCase(second, generic)) continue;
    if (!BeforeLastDot(BeforeLastDot(rest)).empty()) {
      tld = std::wstring(second) + L"." + std::wstring(last);
      host = rest;
    }
    break;
  }
  subdomain = BeforeLastDot(BeforeLastDot(host));
  domain = AfterLastDot(BeforeLastDot(host));
  if (BeforeLastDot(host).empty()) domain.clear();

  // A dotted address that slipped past the test above (four numbers that
  // split as subdomain "a.b", domain "c", suffix "d").
  const std::size_t dot = subdomain.find(L'.');
  if (dot != std::wstring::npos && subdomain.find(L'.', dot + 1) == std::wstring::npos && subdomain.size() - 1 <= 6 &&
      domain.size() <= 3 && tld.size() <= 3) {
    std::wstring joined = subdomain;
    joined.erase(dot, 1);
    if (AllDigits(joined) && AllDigits(domain) && AllDigits(tld)) ip = subdomain + L"." + domain + L"." + tld;
  }
}

std::wstring PatternCore(const CUrlRecord& pattern) {
  std::wstring core;
  for (wchar_t c : pattern.subdomain) {
    if (c != L'*' && c != L'.') core.push_back(c);
  }
  return core;
}

bool CUrlRecord::MatchesPattern(const CUrlRecord& pattern) const {
  if (!SameOrAny(domain, pattern.domain)) return false;
  return MatchesPattern(pattern, PatternCore(pattern));
}

bool CUrlRecord::MatchesPattern(const CUrlRecord& pattern, std::wstring_view patternCore) const {
  if (!SameOrAny(domain, pattern.domain)) return false;
  if (std::wstring_view(subdomain).find(patternCore) != std::wstring_view::npos) {
    if (common::text::EqualsNoCase(domain, kSearchEngineDomain) &&
        common::text::EqualsNoCase(pattern.domain, kSearchEngineDomain) && common::text::EqualsNoCase(tld, L"com")) {
      return true;
    }
    if (SameOrAny(tld, pattern.tld)) return true;
  }
  if (!SameOrAny(subdomain, pattern.subdomain)) return false;
  return SameOrAny(tld, pattern.tld);
}

bool IsOwnCandidate(const CUrlRecord& url) {
  for (const std::wstring* part : {&url.subdomain, &url.domain, &url.tld}) {
    if (!part->empty() && !PlainLabels(*part)) return false;
  }
  return true;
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

}  // namespace client::usagelog
