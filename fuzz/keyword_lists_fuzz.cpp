// The client's bad-word and privacy-data lists and the texts searched for
// them. The input is the bad-word answer, a newline, the privacy-data answer,
// a newline, and the text (all ANSI). Besides never reading out of range,
// the fast privacy search must agree with the plain count of every item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/compare.h"
#include "common/text/conversions.h"
#include "core/service/content/keyword_search.h"
#include "core/service/content/privacy_excerpt.h"
#include "core/service/content/privacy_item_search.h"

using namespace core::service;

namespace {

std::wstring Wide(std::string_view text) { return common::text::NarrowBytesToWide(text.data(), text.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;  // the plain count below is slow on long texts
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view fields[3];
  for (int i = 0; i < 2; ++i) {
    const std::size_t end = input.find('\n');
    fields[i] = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  fields[2] = input;
  const std::wstring text = Wide(fields[2]);
  const CKeywordSearch search = CKeywordSearch::FromAnswers(Wide(fields[0]), Wide(fields[1]));

  if (const auto hit = search.FindBadWord(text)) {
    if (hit->term.empty() || hit->position >= text.size()) std::abort();
  }
  std::vector<PrivacyHit> hits;
  (void)search.DoesPrivacyDataOccur(text, hits);

  const std::wstring lowered = common::text::ToLowerCopy(text);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < search.PrivacyItems().size(); ++i) {
    if (search.PrivacyItems()[i].parts.empty()) std::abort();
    if (search.PrivacyItems()[i].Occurs(lowered)) expected.push_back(i);
  }
  if (PrivacyItemSearch(search.PrivacyItems()).Occurring(lowered) != expected) std::abort();

  for (std::size_t p = 0; p <= text.size(); p += 1 + text.size() / 7) (void)MakePrivacyExcerpt(text, p);
  (void)ShortenExcerpt(text, static_cast<std::int64_t>(size) - 300);
  return 0;
}
