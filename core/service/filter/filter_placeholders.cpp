// Placeholders of the filter features that are not part of it yet: packet
// rules and protocol monitoring, POST bodies and private data, keyword
// lists, and search-engine rules. Each behaves as its feature does with
// empty lists, so the decisions around them take their normal course:
// - no data matches a packet rule, and no connection is monitored;
// - no POST body is collected (so none is ever continued), and no private
//   data is found;
// - no URL holds a bad word;
// - no search URL is rewritten.
// The lists are not fetched (nothing would read them), except the two packet
// lists, whose raw answers RefreshUserData keeps in FilterLists.
#include "core/service/filter/filter.h"

namespace core::service {

bool CFilter::MatchPacketRules(const ConnectionRecordPtr&, const FilterLists&, const CStreamBuffer&) { return false; }

bool CFilter::MonitorConnection(const ConnectionRecordPtr&, std::uint64_t, bool, const CStreamBuffer&, NetAction&) {
  return false;
}

bool CFilter::InspectHttpPOST(const ConnectionRecordPtr&, std::uint64_t, std::string_view, const CStreamBuffer&) {
  return false;
}

bool CFilter::CheckForContinuedPOSTData(const ConnectionRecordPtr&, const CStreamBuffer&) { return false; }

bool CFilter::CheckURLForBadWords(const ConnectionRecordPtr&, const FilterLists&, std::string_view, std::string_view) {
  return false;
}

void CFilter::InspectForPrivacyData(const ConnectionRecordPtr&, const FilterLists&, std::string_view,
                                    std::string_view) {}

bool CFilter::CheckSafeSearch(const ConnectionRecordPtr&, const FilterLists&, std::string_view) { return false; }

void CFilter::FetchKeywordLists(FilterLists&) {}

void CFilter::FetchSearchTerms(FilterLists&) {}

}  // namespace core::service
