// Matching of the user's lists inside a filtered program: bad words and
// privacy words in a text, privacy items in a posted body, the form value
// that holds a hit, and the safe-search form of a search URL.
//
// Texts are searched as lower-cased copies (A-Z only); list entries are
// compared as the client sent them. Every search is bounded by its text
// (a URL, or a body of at most kMaxPostCollect characters) times its list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sockfilter/core/user_lists.h"

namespace sockfilter {

struct TermHit {
  std::wstring term;
  std::size_t position = 0;
};

// The first word of the list that the text holds; else the first phrase all
// of whose words it holds, anywhere (at its first word found).
std::optional<TermHit> MatchKeywords(const KeywordList& list, std::wstring_view text);

// A private datum found in a posted text: the item, word or phrase, and the
// form value around it.
struct PrivacyHit {
  std::wstring name;
  std::wstring value;
};

// Privacy items (in order, within their mode's window), then privacy words
// and phrases; nothing when the user has no privacy item.
std::vector<PrivacyHit> MatchPrivacyData(const UserLists& lists, std::wstring_view text);

// The form value of `text` that holds position `position`: the text before
// the next "&" after it from its last "=" on (without a "=", the whole part
// and the position 0); a value over 500 characters cut to 200 either side of
// the position, "..." where cut, never through a "%" escape.
std::wstring FieldValue(std::wstring_view text, std::size_t position);

// Every "%" and two hexadecimal digits of the UTF-8 bytes as that byte;
// everything else as it is.
std::string PercentDecode(std::string_view text);
std::wstring PercentDecodeWide(std::wstring_view text);

// The host of a URL for the search terms: between "://" and the next "/".
std::wstring_view UrlHost(std::wstring_view url);

// The search engine's pages that are never rewritten.
struct SearchEnginePages {
  std::wstring suggestHost;      // its suggestion queries
  std::wstring domain;           // with "/aclk?" or "/url": ad clicks, result links
  std::wstring preferencesPath;  // its settings page
};
SearchEnginePages DefaultSearchEnginePages();

// The URL a search of a listed engine is sent to instead: with every
// parameter of the safe-search parameter's name taken out, whatever its
// value, and the safe-search parameter put in after the search words.
// Nothing when the URL searches safely already, is no search of a listed
// engine that enforces safe search, or is one of the engine's own pages.
std::optional<std::wstring> SafeSearchUrl(const std::vector<SearchTerm>& terms, std::wstring_view url,
                                          const SearchEnginePages& pages = DefaultSearchEnginePages());

}  // namespace sockfilter
