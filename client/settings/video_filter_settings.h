// The video part of a profile: the patterns from "video_patterns.dat" that
// find a show's name in a video site's URL, and the user's blocked
// categories. A show is judged by categorising its name as a path under the
// video-filter service's address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/settings/visited_url.h"
#include "common/fieldtext/prefs_text.h"

namespace client::settings {

// The video-filter service whose paths stand for shows.
inline constexpr const wchar_t* kVideoFilterServiceHost = L"videofilter.brackwater.com";

struct VideoPattern {
  std::wstring domain;   // lower case, trimmed
  std::wstring pattern;  // lower case, trimmed
};

struct VideoMatch {
  std::wstring showName, episodeName, videoId;
};

// A category mask for an address, or nothing when the categorisation gave no
// answer.
using VideoCategorizer = std::function<std::optional<std::uint64_t>(const std::wstring& address)>;

// Answers of MatchUrl.
inline constexpr int kVideoAllowed = 0;
inline constexpr int kVideoNotCategorised = 4;
inline constexpr int kVideoBlocked = 11;

// The category for a show the service knows nothing about.
inline constexpr std::uint64_t kUncategorisedShowBit = std::uint64_t{1} << 39;

class VideoFilterSettings {
 public:
  VideoFilterSettings() = default;
  // Refreshes "video_patterns.dat" when stale, then reads it.
  explicit VideoFilterSettings(const common::fieldtext::PrefsText& prefs);

  bool IsReady() const { return true; }
  bool ShouldLogVideo() const { return m_logVideo; }
  std::uint64_t BlockedCategories() const { return m_blocked; }
  const std::vector<VideoPattern>& Patterns() const { return m_patterns; }
  const std::vector<std::wstring>& Delimiters() const { return m_delimiters; }

  // The switches of the settings text, without the download.
  void ReadSwitches(const common::fieldtext::PrefsText& prefs);
  void ReadPatterns(const std::filesystem::path& path);
  // 0, 4 or 11; `title` gets the show name found (see the source for when
  // it is left alone), `mask` the categorisation's answer.
  int MatchUrl(const VisitedUrl& url, std::uint64_t& mask, std::wstring& title,
               const VideoCategorizer& categorize) const;
  // The show name as a path under the video-filter service.
  void EscapeReservedCharacters(std::wstring& name) const;

 private:
  std::vector<VideoPattern> m_patterns;
  std::vector<std::wstring> m_delimiters;
  std::wstring m_userName = L"*";
  std::wstring m_password;
  bool m_logVideo = false;
  std::set<std::wstring> m_domains;
  std::uint64_t m_blocked = 0;
};

// Walks `pattern` over `path`; true on a match, with the placeholders' texts.
// A "%" without its closing "%" is no match.
bool MatchVideoPattern(const std::wstring& path, const std::wstring& pattern, VideoMatch& match);

// "|catmask|": character i ("1") gives bit i; missing characters are 0.
std::uint64_t ParseCategoryMask(const std::wstring& text);

// A logged show name made readable for the reports.
void CleanVideoTitle(std::wstring& title, std::size_t maxLength, bool capitalise);

bool DownloadVideoPatternsFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                               std::uint32_t wantedVersion);

}  // namespace client::settings
