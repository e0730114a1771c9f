#include "client/settings/search_terms.h"

#include <algorithm>
#include <cwctype>
#include <unordered_set>
#include <vector>

#include "client/server/web_api_comms.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "client/settings/scan_pattern.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

using common::text::EqualsNoCase;
using common::text::ToLowerCopy;

// Buffers of the original scans: a longer term is no term.
constexpr std::size_t kQueryTermCapacity = 81;
constexpr std::size_t kPatternTermCapacity = 80;

std::wstring QueryWay(std::wstring_view raw, const std::wstring& parameter) {
  const auto pattern = ParseScanPattern(parameter);
  if (!pattern) return {};
  std::size_t at = raw.find(L'?');
  if (at == std::wstring::npos) at = raw.find(L'#');
  if (at == std::wstring::npos) return {};
  const std::wstring_view query = raw.substr(at + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find(L'&', start);
    if (end == std::wstring_view::npos) end = query.size();
    if (end > start) {
      std::wstring term = ScanWord(*pattern, query.substr(start, end - start), kQueryTermCapacity);
      if (!term.empty()) return term;
    }
    start = end + 1;
  }
  return {};
}

std::wstring PatternWay(std::wstring_view raw, const std::wstring& parameter) {
  const auto pattern = ParseScanPattern(ToLowerCopy(parameter));
  if (!pattern || pattern->suffix.empty()) return {};
  const std::wstring url = ToLowerCopy(raw);
  const std::size_t at = url.find(pattern->prefix);
  if (at == std::wstring::npos) return {};
  const std::size_t end = url.find(pattern->suffix, at + pattern->prefix.size());
  if (end == std::wstring::npos) return {};
  return ScanWord(*pattern, std::wstring_view(url).substr(at, end - at), kPatternTermCapacity);
}

bool AllDigits(const std::wstring& text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

void ReplaceAll(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The escape at `at` ("%" and up to two characters): its number, read as far
// as the characters are hexadecimal digits; `at` moves past it.
unsigned ReadEscape(const std::wstring& text, std::size_t& at) {
  unsigned value = 0;
  std::size_t i = at + 1;
  for (std::size_t k = 0; k < 2 && i < text.size(); ++k, ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) {
      i = at + 3;  // the two places belong to the escape all the same
      break;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  at = std::min(i, text.size());
  return value;
}

// `ended` is set when a decoded character 0 ends the text.
std::wstring DecodePercentUtf8(const std::wstring& text, bool& ended) {
  std::wstring out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != L'%') {
      out += text[at++];
      continue;
    }
    const unsigned n = ReadEscape(text, at);
    wchar_t decoded;
    if (n < 0x80) {
      decoded = static_cast<wchar_t>(n);
    } else {
      if (at >= text.size() || text[at] != L'%') continue;
      const unsigned m = ReadEscape(text, at);
      if (n < 0xE0) {
        decoded = static_cast<wchar_t>(((n & 0x1F) << 6) | (m & 0x3F));
      } else {
        if (at >= text.size() || text[at] != L'%') continue;
        const unsigned k = ReadEscape(text, at);
        decoded = static_cast<wchar_t>(((n & 0x0F) << 12) | ((m & 0x3F) << 6) | (k & 0x3F));
      }
    }
    if (decoded == 0) {
      ended = true;
      break;
    }
    out += decoded;
  }
  return out;
}

std::wstring Trimmed(const std::wstring& text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::iswspace(text[start])) ++start;
  while (end > start && std::iswspace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool IsNoSearch(const std::wstring& text) {
  const std::wstring t = Trimmed(text);
  if (t.find(L"tbn:") != std::wstring::npos || t.starts_with(L"http") || t.starts_with(L"www")) return true;
  return t.size() > 20 && t.find(L' ') == std::wstring::npos;
}

bool WithinSeconds(const SearchVisit& first, const SearchVisit& later, std::int64_t seconds) {
  return later.time >= first.time && later.time - first.time <= seconds;
}

bool OneBeginsTheOther(const std::wstring& a, const std::wstring& b) { return a.starts_with(b) || b.starts_with(a); }

}  // namespace

SearchTermCriterion ParseSearchTermLine(const std::wstring& line) {
  SearchTermCriterion criterion;
  std::wstring* fields[] = {&criterion.host, &criterion.parameter, nullptr};
  std::wstring flag;
  fields[2] = &flag;
  std::size_t start = 0;
  for (std::wstring* field : fields) {
    const std::size_t comma = line.find(L',', start);
    if (comma == std::wstring::npos) {
      *field = line.substr(std::min(start, line.size()));
      start = line.size() + 1;
      break;
    }
    *field = line.substr(start, comma - start);
    start = comma + 1;
  }
  if (start <= line.size()) criterion.extra = line.substr(start);
  criterion.byQuery = DecimalValue(flag) == 1;
  return criterion;
}

std::vector<SearchTermCriterion> ReadSearchTermCriteria(const std::filesystem::path& path) {
  std::vector<SearchTermCriterion> criteria;
  CEncryptedPrefsFileReader reader;
  if (!reader.Open(path)) return criteria;
  ForEachSectionLine(reader, L"[search-term-criteria]",
                     [&](const std::wstring& line) { criteria.push_back(ParseSearchTermLine(line)); });
  return criteria;
}

std::wstring ExtractSearchTerm(const std::vector<SearchTermCriterion>& criteria, const VisitedUrl& url) {
  if (url.isAddress) return {};
  const std::wstring key = url.Domain();
  std::wstring term;
  for (const SearchTermCriterion& criterion : criteria) {
    if (!term.empty()) break;
    if (!EqualsNoCase(criterion.host, key)) continue;
    term = criterion.byQuery ? QueryWay(url.raw, criterion.parameter) : PatternWay(url.raw, criterion.parameter);
  }
  if (EqualsNoCase(url.siteWord, kNumericTermsDroppedSiteWord) && AllDigits(term)) term.clear();
  return term;
}

SearchTermSettings::SearchTermSettings(const common::fieldtext::PrefsText& prefs)
    : m_userName(prefs.GetString(L"|user|")),
      m_password(prefs.GetString(L"|password|")),
      m_logSearchTerms(prefs.GetString(L"|logsearchterms|").starts_with(L"Y")),
      m_safeSearch(prefs.GetString(L"|safesearch|").starts_with(L"Y")) {
  DownloadSearchTermsFile(prefs.GetString(L"|adminuser|"), m_userName, m_password,
                          static_cast<std::uint32_t>(prefs.GetInt(L"|searchtermsver|")));
  m_criteria = ReadSearchTermCriteria(GetSearchTermsPath());
}

bool DownloadSearchTermsFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                             std::uint32_t wantedVersion) {
  return RefreshDataFile(GetSearchTermsPath(), true, L"SearchTermsCheck", L"SearchTermVersion", adminUser,
                         wantedVersion, [&](std::wstring& text) {
                           return client::server::CWebAPIComms().LoadSearchTerms(user, password, text) ==
                                  client::server::WAPI_Success;
                         });
}

std::wstring DecodeSearchTermText(std::wstring text) {
  static constexpr std::pair<std::wstring_view, std::wstring_view> kEscapes[] = {
      {L"+", L" "},    {L"&", L" "},    {L"%20", L" "},  {L"%21", L"!"},  {L"%22", L"\""}, {L"%2A", L"*"},
      {L"%27", L"'"},  {L"%28", L"("},  {L"%29", L")"},  {L"%3B", L";"},  {L"%3A", L":"},  {L"%40", L"@"},
      {L"%26", L"&"},  {L"%3D", L"="},  {L"%2B", L"+"},  {L"%24", L"$"},  {L"%2C", L","},  {L"%2F", L"/"},
      {L"%3F", L"?"},  {L"%23", L"#"},  {L"%5B", L"["},  {L"%5D", L"]"}};
  // A "%" that "%25" stands for is a percent sign the user typed: it is
  // kept, not read again as the start of another escape.
  std::wstring out;
  std::size_t start = 0;
  while (true) {
    const std::size_t mark = text.find(L"%25", start);
    std::wstring piece = text.substr(start, mark == std::wstring::npos ? std::wstring::npos : mark - start);
    for (const auto& [from, to] : kEscapes) ReplaceAll(piece, from, to);
    bool ended = false;
    out += piece.find(L'%') != std::wstring::npos ? DecodePercentUtf8(piece, ended) : piece;
    if (ended) break;
    if (mark == std::wstring::npos) break;
    out += L'%';
    start = mark + 3;
  }
  return out;
}

void CleanSearchTermList(std::vector<SearchVisit>& entries, bool decode, bool removeRepeats, bool sameSiteOnly) {
  if (entries.empty()) return;
  if (decode)
    for (SearchVisit& entry : entries) entry.text = DecodeSearchTermText(std::move(entry.text));

  std::stable_sort(entries.begin(), entries.end(), [](const SearchVisit& a, const SearchVisit& b) {
    return a.time != b.time ? a.time < b.time : a.text.size() < b.text.size();
  });

  // One pass over neighbours: an entry that the next one continues (or
  // follows within 3 seconds) gives way to it, handing on its mark. Built
  // anew rather than erased in place, so a long list costs one pass.
  std::vector<SearchVisit> kept;
  kept.reserve(entries.size());
  SearchVisit current = std::move(entries[0]);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    SearchVisit& next = entries[i];
    const bool sameSearch = WithinSeconds(current, next, 120) &&
                            (current.time == next.time || EqualsNoCase(current.key, next.key)) &&
                            OneBeginsTheOther(current.text, next.text);
    if (!sameSearch && !WithinSeconds(current, next, 3)) {
      kept.push_back(std::move(current));
    } else if (sameSearch && current.flags != 0) {
      next.flags = current.flags;
    }
    current = std::move(next);
  }
  kept.push_back(std::move(current));
  entries = std::move(kept);

  if (removeRepeats) {
    // Only the last of entries with the same text (and site) stays.
    std::unordered_set<std::wstring> later;
    std::vector<bool> repeated(entries.size(), false);
    for (std::size_t i = entries.size(); i-- > 0;) {
      std::wstring key = ToLowerCopy(entries[i].text);
      if (sameSiteOnly) key.append(1, L'\0').append(ToLowerCopy(entries[i].key));
      repeated[i] = !later.insert(std::move(key)).second;
    }
    std::size_t to = 0;
    for (std::size_t from = 0; from < entries.size(); ++from) {
      if (repeated[from]) continue;
      if (to != from) entries[to] = std::move(entries[from]);
      ++to;
    }
    entries.resize(to);
  }

  std::erase_if(entries, [](const SearchVisit& entry) { return IsNoSearch(entry.text); });
}

}  // namespace client::settings
