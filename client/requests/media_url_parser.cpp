#include "client/requests/media_url_parser.h"

#include <utility>
#include <vector>

#include "client/server/registry_access.h"
#include "client/settings/session_facade.h"
#include "client/settings/url_policy.h"
#include "common/text/compare.h"
#include "common/text/split.h"

namespace client::requests {
namespace {

constexpr wchar_t kDefaultMetricsHost[] = L"metrics.musicstore.com";

}  // namespace

const std::wstring& MusicStoreMetricsHost() {
  static const std::wstring host = server::ReadRegString(HKEY_LOCAL_MACHINE, server::kSettingsKey,
                                                         L"MusicStoreMetricsHost", kDefaultMetricsHost);
  return host;
}

int MediaUrlParser::CheckVideoPatterns(const usagelog::CUrlRecord& url, std::uint64_t& mask,
                                       usagelog::CMediaInfo& media, const Categorizer& categorize) const {
  const settings::VisitedUrl visited{url.raw, url.domain, url.tld, url.isIP};
  std::wstring title;
  const int r = settings::Session_MatchVideoUrl(visited, mask, title, categorize);
  if (!title.empty()) {
    media.m_Kind = usagelog::CMediaInfo::Video;
    media.m_Text4 = title;
  }
  return r;
}

bool MediaUrlParser::MediaInfoFromMusicStore(const usagelog::CUrlRecord& url, usagelog::CMediaInfo& media) const {
  if (url.raw.find(MusicStoreMetricsHost()) == std::wstring::npos) return false;
  const std::wstring name = GetPageNameParam(url.raw);
  return !name.empty() && ParseMusicStorePageName(name, media);
}

int MediaUrlParser::MediaInfoFromYouTube(const usagelog::CUrlRecord& url, std::uint64_t&, usagelog::CMediaInfo& media,
                                         const settings::VideoPageChecks& videoPages) const {
  const settings::VideoPageCheck* page = videoPages.Find(url.raw);
  if (page != nullptr && !page->title.empty()) {
    media.m_Kind = usagelog::CMediaInfo::Video;
    media.m_Text4 = page->title;
    media.m_Text5 = page->description;
    media.m_Text6 = page->thumbnail;
  } else {
    media.m_Kind = usagelog::CMediaInfo::None;
  }
  return page == nullptr || page->block ? settings::LWB_Block_YouTube : settings::LWB_Allow;
}

std::wstring MediaUrlParser::GetPageNameParam(const std::wstring& url) {
  constexpr std::wstring_view kParam = L"pageName=";
  const std::size_t at = url.find(kParam);
  if (at == std::wstring::npos) return {};
  const std::size_t start = at + kParam.size();
  const std::size_t end = url.find(L'&', start);
  return url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

bool MediaUrlParser::ParseMusicStorePageName(std::wstring name, usagelog::CMediaInfo& media) {
  UrlDecodeMediaText(name);
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find(L'-', start);
    if (end == std::wstring::npos) end = name.size();
    if (end > start) {
      const std::wstring part = name.substr(start, end - start);
      if (index == 0) {
        if (common::text::EqualsNoCase(part, L"Genre")) return false;
        if (part == L"Album") media.m_Kind = usagelog::CMediaInfo::Music;
        if (part == L"TV Season" || part == L"Movie") media.m_Kind = usagelog::CMediaInfo::Video;
      } else if (index == 2) {
        if (media.m_Kind == usagelog::CMediaInfo::Music) media.m_Text1 = part;
        if (media.m_Kind == usagelog::CMediaInfo::Video) media.m_Text4 = part;
      } else if (index == 3) {
        if (media.m_Kind == usagelog::CMediaInfo::Music) media.m_Text2 = part;
      }
      ++index;
    }
    start = end + 1;
  }
  return true;
}

void MediaUrlParser::UrlDecodeMediaText(std::wstring& text) {
  // In this order: "%25" comes late, so "%2520" ends as "%20".
  static const std::pair<std::wstring_view, std::wstring_view> kEscapes[] = {
      {L"%20", L" "}, {L"%21", L"!"}, {L"%2A", L"*"}, {L"%27", L"'"}, {L"%28", L"("}, {L"%29", L")"},
      {L"%3B", L";"}, {L"%3A", L":"}, {L"%40", L"@"}, {L"%26", L"&"}, {L"%3D", L"="}, {L"%2B", L"+"},
      {L"%24", L"$"}, {L"%2C", L","}, {L"%2F", L"/"}, {L"%3F", L"?"}, {L"%25", L"%"}, {L"%23", L"#"},
      {L"%5B", L"["}, {L"%5D", L"]"},
  };
  for (const auto& [from, to] : kEscapes) common::text::ReplaceAll(text, from, to);
}

}  // namespace client::requests
