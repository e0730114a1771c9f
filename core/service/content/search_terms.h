// SearchTermList: the search engines the user's client knows, each with the
// query parameter of the search words and the parameter that turns the
// engine's own safe search on. The filter holds a listed engine's searches
// to safe search: it takes out any safe-search parameter the URL carries,
// puts the wanted one right after the search words, and answers the browser
// with a redirect to that URL.
//
// List text, as the client answers "PX:fetchsearchterms": items each ended
// by U+00FF (text after the last one is ignored; "none" holds no item), an
// item being "host,search field,number,safe parameter" where the safe
// parameter is everything after the third comma and the search field holds
// "%s" where the words go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

class IClientQuery;

// The search engine's own hosts whose requests are never rewritten. They
// belong to an outside service.
inline constexpr const wchar_t* kDefaultSearchSuggestHost = L"suggestqueries.google.com";
inline constexpr const wchar_t* kDefaultSearchEngineDomain = L"google.com";

struct SearchEngineRules {
  std::wstring suggestHost = kDefaultSearchSuggestHost;  // its suggestion queries
  std::wstring domain = kDefaultSearchEngineDomain;      // with "/aclk?", "/url" or "/setprefs"
};

struct SearchTermCriterion {
  std::wstring host;           // the engine's host, or part of it
  std::wstring searchPrefix;   // the search field up to its "%s"
  bool flag = false;           // the third field is 1 (the client's; not used here)
  std::wstring safeParameter;  // name "=" value
  std::wstring safeName;       // the safe parameter up to its first "=" (empty without one)
};

class SearchTermList {
 public:
  SearchTermList() = default;
  explicit SearchTermList(SearchEngineRules rules) : m_rules(std::move(rules)) {}

  // Replaces the criteria by those of a list answer. An item without three
  // commas, or with an empty host or search prefix (which would fit every
  // URL), is left out.
  void Parse(std::wstring_view answer);
  // Empties the list, asks "PX:fetchsearchterms" and reads the answer. False
  // (the list empty) when the question failed.
  bool Fetch(IClientQuery& client);

  bool empty() const { return m_criteria.empty(); }
  const std::vector<SearchTermCriterion>& Criteria() const { return m_criteria; }

  // The URL a search of a listed engine is sent to instead, or none when it
  // is no such search, it searches safely already, or it is a page of the
  // engine that is left alone (suggestions, ad clicks, result links,
  // preferences). Only the first criterion whose host occurs in the URL's
  // host is tried. A criterion without a safe parameter never rewrites, and
  // one whose safe parameter has no "=" counts as present when the URL
  // holds "&" and it: otherwise the redirected URL would be redirected
  // again, without end. For the same reason a URL whose rewritten form
  // would be rewritten once more is left alone.
  std::optional<std::wstring> RewriteSearchURL(std::wstring_view url) const;

 private:
  // One rewrite by the criteria, without the loop check.
  std::optional<std::wstring> RewriteOnce(std::wstring_view url) const;

  SearchEngineRules m_rules;
  std::vector<SearchTermCriterion> m_criteria;
};

// The characters from position 7 up to the first "/" at or after it, when
// the URL holds "http://" and such a "/"; otherwise the whole URL.
std::wstring GetSearchURLHost(std::wstring_view url);
bool HasQueryOrFragment(std::wstring_view url);
// Takes the safe-search parameters out of the URL's query when one follows
// an "&": the query is rebuilt from its "&"-separated pieces, leaving out
// every piece that begins with the safe name and "=". True when the rewrite
// may go on: also when no such parameter follows an "&" (the URL is left
// as it is); false when exactly one does and the URL holds the wanted
// parameter (it searches safely already), or when there is nothing to work
// on (no "?" or "#").
bool StripSafeParameter(std::wstring& url, const SearchTermCriterion& criterion);

}  // namespace core::service
