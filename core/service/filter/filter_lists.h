// FilterLists: one generation of the lists a user's filter decides with.
// RefreshUserData builds a new generation and publishes it whole; a decision
// takes the generation in force when it starts and works on it to its end,
// so a refresh on another thread never changes a list under a reader.
#pragma once

#include <cstdint>
#include <string>

namespace core::service {

// Placeholder of the bad-word and privacy-data lists. The keyword feature
// is not part of this filter yet: the lists are always empty, so no URL has
// a bad word and no data holds private data.
struct KeywordListsPlaceholder {
  bool empty() const { return true; }
};

// Placeholder of the search-engine rules. Not part of this filter yet: no
// search URL is rewritten.
struct SearchTermsPlaceholder {
  bool empty() const { return true; }
};

struct FilterLists {
  std::uint64_t generation = 0;  // 0 before the first refresh
  // The client's answers to "PX:packetrules" and "PX:packetwatch", fetched
  // once per filter and kept as received. Nothing reads rules out of them
  // yet (packet rules are not part of this filter): no data matches a
  // packet rule and no protocol is monitored.
  std::string packetRulesText;
  std::string packetWatchText;
  KeywordListsPlaceholder keywords;
  SearchTermsPlaceholder searchTerms;
};

}  // namespace core::service
