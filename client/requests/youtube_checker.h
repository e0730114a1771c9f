// Judges the video site's pages one by one: a video page by the site's public
// feed entry of that video, a user page by the feed of the user's uploads.
// A page is blocked when the feed marks it restricted or its keywords hold a
// word of the user's keyword lists, and whenever it cannot be looked up. The
// check also gives the page's title, a short description and the thumbnail
// address for the usage log.
//
// Every fetch has a time-out (connect, stall and whole transfer), so a feed
// that stops answering blocks the page within that time. The checker takes
// no lock across the fetch; the keyword lists are asked (under the session
// lock) only after the feed has arrived. Callers must not hold the session
// lock when they call it.
//
// One checker serves one check at a time on the caller's thread; nothing is
// cached between checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/settings/video_page_checks.h"

class CXML;

namespace client::requests {

struct VideoSiteConfig {
  std::wstring domain = L"youtube.com";        // the registrable domain of the pages
  std::wstring wwwHost = L"www.youtube.com";   // the host of watch pages
  std::string feedHost = "gdata.youtube.com";  // the data feed's host (https, port 443)
  std::uint32_t connectTimeoutMs = 10000;
  std::uint32_t stallTimeoutMs = 10000;  // no byte for this long ends the fetch
  std::uint32_t transferTimeoutMs = 20000;
};

class CYouTubeChecker {
 public:
  // True when a text holds a word of the user's keyword lists.
  using KeywordMatcher = std::function<bool(const std::wstring& text)>;

  // `matcher` empty: the session's keyword lists.
  explicit CYouTubeChecker(VideoSiteConfig config = {}, KeywordMatcher matcher = {});

  // True blocks. A URL that is neither a video nor a user page is not
  // blocked and the out texts stay as they are.
  bool CheckUrl(const std::wstring& url, std::wstring& title, std::wstring& description, std::wstring& thumbnail);
  bool CheckVideoPage(const std::wstring& url, std::wstring& title, std::wstring& description,
                      std::wstring& thumbnail);
  bool CheckUserPage(const std::wstring& url, std::wstring& title, std::wstring& description,
                     std::wstring& thumbnail);

  // The text after "watch?v=", "/v/" or "video_id=" (the first that occurs)
  // up to the next "&"; "INVALID" when none occurs.
  static std::wstring GetVideoId(const std::wstring& url);
  // The text after "user/" up to the next "?"; empty without "user/".
  static std::wstring GetUserName(const std::wstring& url);

  // The feed at `path` on the feed host, each line decoded from UTF-8 and
  // ended by "\n"; empty after any network error or time-out.
  std::wstring FetchFeed(const std::string& path);
  // False unless the text begins with "<?xml"; a text that then does not
  // parse leaves a document in which every query finds nothing.
  static bool LoadFeed(CXML& document, const std::wstring& text);

  static bool IsRestricted(CXML& document);
  bool KeywordsMatch(CXML& document);     // the first keywords element
  bool AnyKeywordsMatch(CXML& document);  // every keywords element
  // Split at ","; empty parts skipped, parts after the first trimmed.
  bool MatchKeywordList(const std::wstring& keywords);

  static std::wstring GetTitle(CXML& document);
  // At most 250 characters; a longer text is cut before its last blank
  // within them and followed by "...".
  static std::wstring GetContent(CXML& document);
  static std::wstring GetThumbnail(CXML& document);

  // The network error of the last feed fetch, 0 when it arrived or none was
  // made: why a page was blocked for want of its feed.
  std::uint32_t LastFetchError() const { return m_lastFetchError; }

 private:
  VideoSiteConfig m_config;
  KeywordMatcher m_matcher;
  std::uint32_t m_lastFetchError = 0;
};

// CheckUrl with the default configuration, scratch texts for the outputs.
bool ShouldBlockYouTube(const std::wstring& url);
// The same answer as the check of `url` looked up before a decision gave it;
// a page that was not looked up is blocked.
bool ShouldBlockYouTube(const std::wstring& url, const settings::VideoPageChecks& videoPages);

// `text` with every byte outside the URL's unreserved characters written as
// "%XX", so that a name taken from a page's URL stays one path segment.
std::string EscapePathSegment(const std::wstring& text);

}  // namespace client::requests
