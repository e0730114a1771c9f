// Feeds arbitrary page addresses and feed texts to the video-site checker's
// readers: the video id and user name taken from a page's URL, the escaping
// that keeps them one path segment, and the feed queries (restriction,
// keywords, title, description, thumbnail) on whatever text the feed sends.
//
// Input: UTF-8 text; up to the first NUL it is the page URL, after it the
// feed. Whatever arrives, an escaped name holds no "/" and the description
// stays within 253 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/requests/youtube_checker.h"
#include "common/xml/xml.h"
#include "platform/text/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::wstring url = platform::text::Utf8ToWide(input.substr(0, split));
  const std::wstring feed =
      split == std::string_view::npos ? std::wstring() : platform::text::Utf8ToWide(input.substr(split + 1));

  using client::requests::CYouTubeChecker;
  for (const std::wstring& name : {CYouTubeChecker::GetVideoId(url), CYouTubeChecker::GetUserName(url)}) {
    const std::string segment = client::requests::EscapePathSegment(name);
    if (segment.find('/') != std::string::npos || segment == "." || segment == "..") std::abort();
  }

  CYouTubeChecker checker({}, [](const std::wstring& text) { return text.size() == 5; });
  checker.MatchKeywordList(feed);
  CXML document;
  if (CYouTubeChecker::LoadFeed(document, feed)) {
    CYouTubeChecker::IsRestricted(document);
    checker.KeywordsMatch(document);
    checker.AnyKeywordsMatch(document);
    CYouTubeChecker::GetTitle(document);
    CYouTubeChecker::GetThumbnail(document);
    if (CYouTubeChecker::GetContent(document).size() > 253) std::abort();
  }
  return 0;
}
