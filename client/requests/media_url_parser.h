// What media a visited page shows, for the usage log: a video or show that
// the member's video patterns name, and the album or programme that a page
// view of the music store names. The parser keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/settings/video_page_checks.h"
#include "client/usagelog/media_info.h"
#include "client/usagelog/url_record.h"

namespace client::requests {

class MediaUrlParser {
 public:
  // A page's category mask, or nothing when it cannot be categorised.
  using Categorizer = std::function<std::optional<std::uint64_t>(const std::wstring& address)>;

  // The member's video patterns: 0, 4 (the matched show could not be
  // categorised) or 11 (a video to block); `mask` gets the show's
  // categories. A matched pattern makes `media` a video titled after it.
  // 0 while video filtering is off.
  int CheckVideoPatterns(const usagelog::CUrlRecord& url, std::uint64_t& mask, usagelog::CMediaInfo& media,
                         const Categorizer& categorize) const;
  // For traffic to the music store's metrics host: fills `media` from the
  // page name the view reports. False when it names no album or programme.
  bool MediaInfoFromMusicStore(const usagelog::CUrlRecord& url, usagelog::CMediaInfo& media) const;
  // For a page of the video site: what its check (looked up before the
  // decision) found. A titled page becomes a video with its title,
  // description and thumbnail; any other leaves no media. 10 when the check
  // blocks the page or the page was not looked up, else 0. `mask` is not
  // used.
  int MediaInfoFromYouTube(const usagelog::CUrlRecord& url, std::uint64_t& mask, usagelog::CMediaInfo& media,
                           const settings::VideoPageChecks& videoPages) const;

  // The text after the first "pageName=" up to the next "&"; empty when none.
  static std::wstring GetPageNameParam(const std::wstring& url);
  // "Album-...", "TV Season-..." and "Movie-..." page names; false for a
  // "Genre" page.
  static bool ParseMusicStorePageName(std::wstring name, usagelog::CMediaInfo& media);
  // Undoes the store's escapes (upper-case hexadecimal only).
  static void UrlDecodeMediaText(std::wstring& text);
};

// The music store's metrics host: "MusicStoreMetricsHost" of the client's
// settings, or the store's usual host.
const std::wstring& MusicStoreMetricsHost();

}  // namespace client::requests
