// The filter's search-engine rules: a search of a listed engine that does
// not search safely is answered with a redirect to the same search with the
// engine's safe-search parameter.
#include <memory>
#include <string>

#include "common/text/conversions.h"
#include "core/service/filter/filter.h"

namespace core::service {

void CFilter::FetchSearchTerms(FilterLists& lists) {
  auto terms = std::make_shared<SearchTermList>();
  terms->Fetch(*client_);
  lists.searchTerms = std::move(terms);
}

bool CFilter::CheckSafeSearch(const ConnectionRecordPtr& record, const FilterLists& lists, std::string_view url) {
  const SearchTermList& terms = *lists.searchTerms;
  if (terms.empty()) return false;
  const std::optional<std::wstring> rewritten = terms.RewriteSearchURL(common::text::AnsiToWide(url));
  if (!rewritten) return false;
  RedirectToURL(record, common::text::WideToAnsi(*rewritten));
  return true;
}

}  // namespace core::service
