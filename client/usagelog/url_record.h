// A URL as the filter's question names it, with its host split into the
// parts that the override patterns, the categorisation and the search rules
// compare. Override patterns are site texts parsed the same way. The usage
// log's records carry one for each page they name.
#pragma once

#include <string>
#include <string_view>

namespace client::usagelog {

struct CUrlRecord {
  std::wstring raw;        // the text as received
  std::wstring subdomain;  // labels before the domain word; empty when none
  std::wstring domain;     // the registrable label
  std::wstring tld;        // last label, or the last two after a generic word ("co.uk")
  std::wstring ip;         // the address text of a host that is an address
  bool https = false;
  bool isIP = false;

  CUrlRecord() = default;
  explicit CUrlRecord(const std::wstring& text);
  // Parses `text` into this record, as the constructor does. `text` must not
  // be a view of this record's own texts.
  void Assign(std::wstring_view text);

  bool IsIPAddress() const { return isIP; }
  bool IsHttpsIPAddress() const { return https && isIP; }
  // `pattern` covers this URL: same domain word (or "*"), a subdomain that
  // contains the pattern's or equals it (or "*"), same suffix (or "*").
  bool MatchesPattern(const CUrlRecord& pattern) const;
  // The same, with the pattern's subdomain already stripped of its "*" and
  // "." (PatternCore), for lists that match one pattern many times.
  bool MatchesPattern(const CUrlRecord& pattern, std::wstring_view patternCore) const;
};

// A pattern's subdomain without its "*" and "." characters: the text a
// URL's subdomain must contain for the pattern to cover it.
std::wstring PatternCore(const CUrlRecord& pattern);

// The URL as the allow and deny lists see it, and as the usage log writes
// it: its host parts in Unicode ("xn--" labels decoded) and the host in the
// raw text replaced likewise.
CUrlRecord BuildOverrideCandidate(const CUrlRecord& url);
// True when BuildOverrideCandidate would hand `url` back as it is (no part
// to decode): callers skip the copy.
bool IsOwnCandidate(const CUrlRecord& url);

// The search engine's domain word: its pages match a pattern of that word
// under any suffix when they are under "com".
inline constexpr wchar_t kSearchEngineDomain[] = L"google";

}  // namespace client::usagelog
