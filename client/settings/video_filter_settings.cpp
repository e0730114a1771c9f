#include "client/settings/video_filter_settings.h"

#include <cwctype>

#include "client/server/web_api_comms.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

using common::text::EqualsNoCase;
using common::text::ToLowerCopy;

std::wstring TrimmedBlanks(const std::wstring& text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::iswspace(text[start])) ++start;
  while (end > start && std::iswspace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

void ReplaceEvery(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The URL's path text: from the first "/" after the first occurrence of its
// domain, lower-cased; empty when either is missing.
std::wstring PathText(std::wstring_view raw, const std::wstring& domain) {
  const std::wstring lower = ToLowerCopy(raw);
  const std::size_t at = lower.find(domain);
  if (at == std::wstring::npos) return {};
  const std::size_t slash = lower.find(L'/', at + domain.size());
  return slash == std::wstring::npos ? std::wstring() : lower.substr(slash);
}

}  // namespace

bool MatchVideoPattern(const std::wstring& path, const std::wstring& pattern, VideoMatch& match) {
  bool matched = false;
  std::size_t p = 0, t = 0;
  while (p < pattern.size() && t < path.size()) {
    if (pattern[p] != L'%') {
      if (pattern[p] != path[t]) {
        matched = false;
        break;
      }
      matched = true;
      ++p;
      ++t;
      continue;
    }
    const std::size_t close = pattern.find(L'%', p + 1);
    if (close == std::wstring::npos) {  // an unclosed name can take nothing
      matched = false;
      break;
    }
    const std::wstring name = pattern.substr(p + 1, close - p - 1);
    p = close + 1;
    std::wstring text;
    if (p == pattern.size()) {
      text = path.substr(t);
      t = path.size();
    } else {
      const std::size_t next = path.find(pattern[p], t);
      if (next != std::wstring::npos) {
        text = path.substr(t, next - t);
        t = next;
      } else if (pattern[p] == L'/' && p + 1 == pattern.size()) {
        text = path.substr(t);
        t = path.size();
      } else {
        matched = false;
        break;
      }
    }
    if (name == L"showname")
      match.showName = text;
    else if (name == L"episodename")
      match.episodeName = text;
    else if (name == L"video_id")
      match.videoId = text;
  }
  if (!matched) match = VideoMatch{};
  return matched;
}

std::uint64_t ParseCategoryMask(const std::wstring& text) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < text.size() && i < 64; ++i)
    if (text[i] == L'1') mask |= std::uint64_t{1} << i;
  return mask;
}

VideoFilterSettings::VideoFilterSettings(const common::fieldtext::PrefsText& prefs) {
  ReadSwitches(prefs);
  DownloadVideoPatternsFile(prefs.GetString(L"|adminuser|"), m_userName, m_password,
                            static_cast<std::uint32_t>(prefs.GetInt(L"|videopatternsver|")));
  ReadPatterns(GetVideoPatternsPath());
}

void VideoFilterSettings::ReadSwitches(const common::fieldtext::PrefsText& prefs) {
  m_userName = prefs.GetString(L"|user|");
  m_password = prefs.GetString(L"|password|");
  m_logVideo = prefs.GetString(L"|logvideo|").starts_with(L"Y");
  m_blocked = ParseCategoryMask(prefs.GetString(L"|catmask|"));
}

void VideoFilterSettings::ReadPatterns(const std::filesystem::path& path) {
  CEncryptedPrefsFileReader reader;
  if (!reader.Open(path)) return;
  if (reader.SeekSection(L"[video-delimiters]")) {
    std::wstring line;
    while (reader.ReadLine(line) && !line.empty() && !EqualsNoCase(line, L"[video-patterns]"))
      m_delimiters.push_back(line);
  }
  ForEachSectionLine(reader, L"[video-patterns]", [&](const std::wstring& line) {
    const SplitLine split = SplitAtFirstComma(line);
    // The set holds the trimmed domain, as the patterns do: a padded domain
    // field would otherwise keep its patterns from ever being tried.
    const std::wstring domain = TrimmedBlanks(ToLowerCopy(split.first));
    m_domains.insert(domain);
    m_patterns.push_back({domain, TrimmedBlanks(ToLowerCopy(split.rest))});
  });
}

int VideoFilterSettings::MatchUrl(const VisitedUrl& url, std::uint64_t& mask, std::wstring& title,
                                  const VideoCategorizer& categorize) const {
  // Without patterns no page matches: the common case costs no copies.
  if (url.isAddress || m_domains.empty()) return kVideoAllowed;
  const std::wstring domain = TrimmedBlanks(ToLowerCopy(url.Domain()));
  if (!m_domains.contains(domain)) return kVideoAllowed;
  bool found = false;
  for (const VideoPattern& pattern : m_patterns) {
    if (!EqualsNoCase(pattern.domain, domain)) continue;
    VideoMatch match;
    MatchVideoPattern(PathText(url.raw, domain), pattern.pattern, match);
    title = match.showName;
    if (!title.empty()) {
      title = title.substr(0, title.find_first_of(L"?&#"));
      found = true;
      break;
    }
  }
  if (!found) return kVideoAllowed;
  std::wstring path = title;
  EscapeReservedCharacters(path);
  const auto answer = categorize(std::wstring(L"http://") + kVideoFilterServiceHost + L"/" + path);
  if (!answer) return kVideoNotCategorised;
  mask = *answer == 0 ? kUncategorisedShowBit : *answer;
  return (mask & m_blocked) != 0 ? kVideoBlocked : kVideoAllowed;
}

void VideoFilterSettings::EscapeReservedCharacters(std::wstring& name) const {
  for (const std::wstring& delimiter : m_delimiters) ReplaceEvery(name, delimiter, L"/");
  name = TrimmedBlanks(name);
  ReplaceEvery(name, L" ", L"/");
  static constexpr std::pair<std::wstring_view, std::wstring_view> kEscapes[] = {
      {L"!", L"%21"}, {L"*", L"%2A"}, {L"'", L"%27"}, {L"(", L"%28"}, {L")", L"%29"}, {L";", L"%3B"},
      {L":", L"%3A"}, {L"@", L"%40"}, {L"&", L"%26"}, {L"=", L"%3D"}, {L"+", L"%2B"}, {L"$", L"%24"},
      {L",", L"%2C"}, {L"?", L"%3F"}, {L"%", L"%25"}, {L"#", L"%23"}, {L"[", L"%5B"}, {L"]", L"%5D"}};
  for (const auto& [from, to] : kEscapes) ReplaceEvery(name, from, to);
}

void CleanVideoTitle(std::wstring& title, std::size_t maxLength, bool capitalise) {
  std::wstring kept;
  for (wchar_t c : title)
    if (c >= 32 && c <= 125) kept += c;
  title = TrimmedBlanks(kept);
  for (wchar_t& c : title)
    if (c == L'+' || c == L'-' || c == L'_') c = L' ';
  ReplaceEvery(title, L"%u2019", L"'");
  ReplaceEvery(title, L"%e2%80%93", L"-");
  if (title.size() > maxLength) {
    title.resize(maxLength);
    const std::size_t blank = title.rfind(L' ');
    if (blank != std::wstring::npos) title = title.substr(0, blank) + L"...";
  }
  if (capitalise) {
    bool start = true;
    for (wchar_t& c : title) {
      if (start) c = static_cast<wchar_t>(std::towupper(c));
      start = c == L' ';
    }
  }
}

bool DownloadVideoPatternsFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                               std::uint32_t wantedVersion) {
  return RefreshDataFile(GetVideoPatternsPath(), true, L"ClipsieveCheck", L"ClipsieveVersion", adminUser,
                         wantedVersion, [&](std::wstring& text) {
                           return client::server::CWebAPIComms().LoadVideoPatterns(user, password, text) ==
                                  client::server::WAPI_Success;
                         });
}

}  // namespace client::settings
