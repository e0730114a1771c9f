// The client's search-engine list and the request URLs it is applied to.
// The input is the list text (ANSI), a newline, and a URL; a URL that is
// rewritten to its safe form must be left alone when the browser asks for
// the safe form, or the user would be sent round a redirect loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/conversions.h"
#include "core/service/content/search_terms.h"

using namespace core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view listText = input.substr(0, split);
  const std::string_view urlText = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  // ANSI bytes, the list's separator U+00FF included.
  const std::wstring list = common::text::NarrowBytesToWide(listText.data(), listText.size());
  const std::wstring url = common::text::NarrowBytesToWide(urlText.data(), urlText.size());

  SearchTermList terms;
  terms.Parse(list);
  for (const SearchTermCriterion& criterion : terms.Criteria()) {
    if (criterion.host.empty() || criterion.searchPrefix.empty()) std::abort();
    std::wstring stripped = url;
    (void)StripSafeParameter(stripped, criterion);
  }
  (void)GetSearchURLHost(url);
  if (const auto rewritten = terms.RewriteSearchURL(url)) {
    if (rewritten->find(L"&") == std::wstring::npos) std::abort();
    if (terms.RewriteSearchURL(*rewritten)) std::abort();
  }
  return 0;
}
