// FilterLists: one generation of the lists a user's filter decides with.
// RefreshUserData builds a new generation and publishes it whole; a decision
// takes the generation in force when it starts and works on it to its end,
// so a refresh on another thread never changes a list under a reader.
//
// Each list is itself immutable and shared between generations: a refresh
// that does not fetch a list (the packet lists come once per filter, a
// switched-off feature's lists not at all) passes the one it had on without
// copying it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/service/content/keyword_search.h"
#include "core/service/content/packet_rule.h"
#include "core/service/content/search_terms.h"

namespace core::service {

struct FilterLists {
  std::uint64_t generation = 0;  // 0 before the first refresh
  // The client's packet rules ("PX:packetrules") and packet watches
  // ("PX:packetwatch"), fetched once per filter.
  std::shared_ptr<const PacketRuleList> packetRules = std::make_shared<const PacketRuleList>();
  std::shared_ptr<const PacketRuleList> packetWatch = std::make_shared<const PacketRuleList>();
  // Bad words and private data.
  std::shared_ptr<const CKeywordSearch> keywords = std::make_shared<const CKeywordSearch>();
  // The search engines held to safe search.
  std::shared_ptr<const SearchTermList> searchTerms = std::make_shared<const SearchTermList>();
};

}  // namespace core::service
