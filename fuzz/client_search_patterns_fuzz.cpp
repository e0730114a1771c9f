// The client's server-supplied patterns applied to visited URLs: the input is
// a search-term criterion line (also read as a video pattern), a newline and
// a URL. The criterion's scan format reaches only our own matcher, the
// extraction must stay within its term sizes, every pattern walk must end,
// and the report's text clean-ups must take any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings/scan_pattern.h"
#include "client/settings/search_terms.h"
#include "client/settings/video_filter_settings.h"
#include "common/text/compare.h"
#include "platform/text/codec.h"

using namespace client::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::wstring line = platform::text::Utf8ToWide(input.substr(0, split));
  const std::wstring url =
      split == std::string_view::npos ? std::wstring() : platform::text::Utf8ToWide(input.substr(split + 1));

  SearchTermCriterion criterion = ParseSearchTermLine(line);
  const std::wstring host = criterion.host;
  const std::size_t dot = host.find(L'.');
  // A visited URL views its texts: they live here, beside it.
  const std::wstring siteWord = host.substr(0, dot);
  const std::wstring suffix = dot == std::wstring::npos ? L"" : host.substr(dot + 1);
  const VisitedUrl visited{url, siteWord, suffix, false};
  for (bool byQuery : {false, true}) {
    criterion.byQuery = byQuery;
    const std::wstring term = ExtractSearchTerm({criterion}, visited);
    if (term.size() > 80) std::abort();
    if (!term.empty() && !ParseScanPattern(common::text::ToLowerCopy(criterion.parameter))) std::abort();
  }
  if (auto pattern = ParseScanPattern(line)) {
    if (ScanWord(*pattern, url, 81).size() > 80) std::abort();
  }
  std::vector<SearchVisit> visits = {{line, host, 5, 1}, {url, host, 5, 0}, {url, L"x", 200, 2}};
  CleanSearchTermList(visits, true, true, true);
  VideoMatch match;
  if (MatchVideoPattern(url, line, match) &&
      match.showName.size() + match.episodeName.size() + match.videoId.size() > url.size())
    std::abort();
  VideoFilterSettings video;
  std::wstring name = url;
  video.EscapeReservedCharacters(name);
  std::wstring title = line;
  CleanVideoTitle(title, 80, true);
  if (title.size() > 83) std::abort();
  return 0;
}
