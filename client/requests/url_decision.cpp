#include "client/requests/url_decision.h"

#include <bit>
#include <optional>
#include <string_view>
#include <utility>

#include "client/requests/host_cache.h"
#include "client/requests/youtube_checker.h"
#include "client/settings/session_facade.h"
#include "client/usagelog/session_usage_log.h"
#include "client/usagelog/usage_record.h"
#include "common/text/compare.h"

namespace client::requests {
namespace {

// Sites the rules single out.
constexpr wchar_t kSignUpPath[] = L"/secure.kinshield.com/signup/";
constexpr wchar_t kClassicSignUpPage[] = L"kinshield-classic.com/signup/gosignup.asp";
constexpr wchar_t kVideoSiteHost[] = L"youtube.com";
constexpr wchar_t kVideoSiteDomain[] = L"youtube";
constexpr wchar_t kAdNetworkDomain[] = L"doubleclick";
constexpr wchar_t kDocumentHost[] = L"docs.google.com";
constexpr wchar_t kUserContentDomain[] = L"googleusercontent";
constexpr wchar_t kMailHost[] = L"mail.google.com";
constexpr wchar_t kAccountHost[] = L"accounts.google.com";

// Categories whose block a search engine's safe search never lifts.
constexpr std::uint64_t kSearchAlwaysBlocked = 0x2000040;

UrlDecisionHooks& DecisionHooks() {
  static UrlDecisionHooks hooks;
  return hooks;
}

template <std::size_t N>
bool Contains(const std::wstring& text, const wchar_t (&part)[N]) {
  return text.find(part, 0, N - 1) != std::wstring::npos;
}

// The page's categories. With `pages` (a decision under the session lock)
// only what was asked before and the cache count; a page in neither is
// wanted, and the decision is provisional.
bool Categorize(const usagelog::CUrlRecord& url, std::uint64_t& mask, settings::PageCategories* pages) {
  if (pages == nullptr) return DecisionHooks().categorize ? DecisionHooks().categorize(url, mask) : false;
  switch (pages->Find(url.raw, mask)) {
    case settings::PageCategories::State::Known:
      return true;
    case settings::PageCategories::State::Failed:
      return false;
    case settings::PageCategories::State::NotAsked:
      break;
  }
  if (DecisionHooks().cachedCategory && DecisionHooks().cachedCategory(url, mask)) return true;
  pages->Want(url.raw);
  return false;
}
bool CustomerServiceMode() { return DecisionHooks().customerServiceMode ? DecisionHooks().customerServiceMode() : false; }
bool SafeSearchOn() { return DecisionHooks().safeSearchOn ? DecisionHooks().safeSearchOn() : false; }
bool UsageLoggingOn() {
  return DecisionHooks().usageLoggingOn ? DecisionHooks().usageLoggingOn() : settings::Session_IsUsageLoggingOn();
}
bool ShouldLogVideo() { return DecisionHooks().shouldLogVideo ? DecisionHooks().shouldLogVideo() : settings::Session_ShouldLogVideo(); }
std::wstring YouTubeSetting() {
  return DecisionHooks().youTubeSetting ? DecisionHooks().youTubeSetting() : settings::Session_ShouldFilterYouTubeRacy();
}

// A video-site watch address loaded by the site's own page navigation is
// decided without its navigation mark.
void CutVideoSiteNavigateMark(std::wstring& raw) {
  if (Contains(raw, kVideoSiteHost) && Contains(raw, L"watch?v=") && Contains(raw, L"spf=navigate")) {
    constexpr std::wstring_view kNavigate = L"&spf=navigate";
    if (raw.ends_with(kNavigate)) raw.resize(raw.size() - kNavigate.size());
  }
}

void CheckAlert(const std::wstring& site, std::uint64_t mask) {
  if (DecisionHooks().checkAlert) {
    DecisionHooks().checkAlert(site, mask);
  } else {
    settings::Session_CheckAlert(site, static_cast<std::uint32_t>(mask), static_cast<std::uint32_t>(mask >> 32));
  }
}

void Submit(const usagelog::CUsageLogRequest& record) {
  if (DecisionHooks().submitUsage) {
    DecisionHooks().submitUsage(record);
  } else {
    usagelog::Session_SubmitUsageLog(record);
  }
}

// A URL record of the visit, with the page's categories, or without them
// ("ovr") when an override or the video-site rule decided.
void SubmitUrlRecord(usagelog::CUrlRecord url, bool blocked, std::optional<std::uint64_t> mask) {
  Submit(usagelog::CUsageLogRequestURL(std::move(url), blocked, mask));
}

}  // namespace

void SetUrlDecisionHooks(UrlDecisionHooks hooks) { DecisionHooks() = std::move(hooks); }

std::wstring CategoryMarks(std::uint64_t mask) {
  std::wstring marks;
  marks.reserve(5 + 3 * static_cast<std::size_t>(std::popcount(mask)));
  marks += L"&cat=";
  // Set bits in ascending order, lowest first.
  for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) {
    const int bit = std::countr_zero(rest);
    // Written by hand: the library's number formatting goes through the
    // wide printf and a locale on every call.
    if (bit >= 10) marks += static_cast<wchar_t>(L'0' + bit / 10);
    marks += static_cast<wchar_t>(L'0' + bit % 10);
    marks += L',';
  }
  return marks;
}

UrlBlockingSettings::UrlBlockingSettings() { m_Overrides.LoadDefaultOverrides(); }

UrlBlockingSettings::UrlBlockingSettings(const common::fieldtext::PrefsText& prefs) : m_HasUser(true) {
  try {
    m_CatMask = prefs.GetMask64(L"|catmask|");
  } catch (const common::fieldtext::PrefsValueError&) {
    // A mask too short to read blocks every category, as for nobody.
    m_CatMask = ~std::uint64_t{0};
  }
  m_Blocking = prefs.GetBool(L"|blocking|");
  m_Overrides.Load(prefs.GetString(L"|user|"), prefs.GetString(L"|password|"),
                   static_cast<DWORD>(prefs.GetInt(L"|localoverridesver|")),
                   static_cast<DWORD>(prefs.GetInt(L"|globaloverridesver|")));
  m_Overrides.SetEnabled(prefs.GetBool(L"|localoverrides|") || prefs.GetBool(L"|globaloverrides|"));
  GetHostCache().Clear();
}

UrlBlockingSettings::UrlBlockingSettings(bool blocking, std::uint64_t catMask)
    : m_HasUser(true), m_Blocking(blocking), m_CatMask(catMask) {}

int UrlBlockingSettings::CheckBlockOnURL(const usagelog::CUrlRecord& url, std::uint64_t& mask,
                                         usagelog::CUrlRecord& resolved) {
  usagelog::CMediaInfo media;
  return CheckBlockOnURL(url, mask, resolved, media);
}

int UrlBlockingSettings::CheckBlockOnURL(const usagelog::CUrlRecord& url, std::uint64_t& mask,
                                         usagelog::CUrlRecord& resolved, usagelog::CMediaInfo& media,
                                         const settings::VideoPageChecks& videoPages,
                                         settings::PageCategories* categories) {
  if ((Contains(url.raw, kSignUpPath) || Contains(url.raw, kClassicSignUpPage)) && !CustomerServiceMode()) {
    return settings::LWB_Block_SignUp;
  }
  resolved = url;
  CutVideoSiteNavigateMark(resolved.raw);
  if (resolved.IsHttpsIPAddress()) GetHostCache().ResolveURL(resolved);
  // A page the member's video patterns know is decided by them alone.
  const int video = m_MediaParser.CheckVideoPatterns(resolved, mask, media, [categories](const std::wstring& address) {
    std::uint64_t m = 0;
    return Categorize(usagelog::CUrlRecord(address), m, categories) ? std::optional<std::uint64_t>(m) : std::nullopt;
  });
  if (media.IsMedia() || video != 0) return video;
  m_MediaParser.MediaInfoFromMusicStore(resolved, media);
  // A video-site page's media details and its check's verdict (used below
  // when the member's setting sends the page to no other rule).
  const bool youTubePage = common::text::EqualsNoCase(resolved.domain, kVideoSiteDomain);
  const int youTubeCode = youTubePage ? m_MediaParser.MediaInfoFromYouTube(resolved, mask, media, videoPages) : 0;

  bool global = false;
  if (m_Overrides.ShouldAllowURL(resolved, global)) {
    if (global) return settings::LWB_Allow_OverrideGlobal;
    return m_HasUser ? settings::LWB_Allow_Override : settings::LWB_Block_NotLoggedIn;
  }
  if (m_Overrides.ShouldDenyURL(resolved, global)) {
    if (global) return settings::LWB_Block_OverrideGlobal;
    return m_HasUser ? settings::LWB_Block_Override : settings::LWB_Block_NotLoggedIn;
  }
  if (m_Overrides.ShouldGlobalAllowURL(resolved)) {
    return m_HasUser ? settings::LWB_Allow_Override : settings::LWB_Block_NotLoggedIn;
  }
  if (!m_HasUser) return settings::LWB_Block_NotLoggedIn;

  std::uint64_t m = 0;
  const std::wstring youTube = YouTubeSetting();
  if (common::text::EqualsNoCase(youTube, L"b")) {
    if (common::text::EqualsNoCase(url.domain, kAdNetworkDomain) || Contains(url.raw, kDocumentHost) ||
        common::text::EqualsNoCase(url.domain, kUserContentDomain)) {
      return settings::LWB_Block_YouTube;
    }
  }
  const bool filterVideos = common::text::EqualsNoCase(youTube, L"Y");
  if (filterVideos && (Contains(url.raw, kMailHost) || Contains(url.raw, kAccountHost))) {
    return settings::LWB_Block_YouTube;
  }
  if (filterVideos && common::text::EqualsNoCase(url.domain, kVideoSiteDomain)) {
    // The page as received, judged by the feed; an allowed one is neither
    // categorised nor given the media step's verdict.
    if (ShouldBlockYouTube(url.raw, videoPages)) return settings::LWB_Block_YouTube;
  } else if (youTubePage) {
    if (youTubeCode != 0) return youTubeCode;
  } else {
    if (!Categorize(resolved, m, categories)) return settings::LWB_Block_Uncategorized;
    mask = m;
    if ((m & m_CatMask) && common::text::EqualsNoCase(url.domain, usagelog::kSearchEngineDomain)) {
      if ((m & kSearchAlwaysBlocked) && (m_CatMask & kSearchAlwaysBlocked)) return settings::LWB_Block_Category;
      return SafeSearchOn() ? settings::LWB_Allow : settings::LWB_Block_Category;
    }
  }
  std::wstring site;
  site.reserve(url.domain.size() + 1 + url.tld.size());
  site += url.domain;
  if (!url.isIP) site += L'.';
  site += url.tld;
  CheckAlert(site, m);
  return (m & m_CatMask) ? settings::LWB_Block_Category : settings::LWB_Allow;
}

int UrlBlockingSettings::CheckSite(const usagelog::CUrlRecord& url, std::wstring& extra,
                                   const settings::VideoPageChecks& videoPages, settings::PageCategories* categories) {
  usagelog::CUrlRecord resolved;
  std::uint64_t mask = 0;
  usagelog::CMediaInfo media;
  int r = CheckBlockOnURL(url, mask, resolved, media, videoPages, categories);
  // Waiting for a page's categories: nothing of this round is recorded.
  if (categories != nullptr && categories->Provisional()) return settings::LWB_Block_Uncategorized;
  if (media.IsMedia() && ShouldLogVideo()) {
    const bool blocked = r == settings::LWB_Block_YouTube || r == settings::LWB_Block_Video;
    Submit(usagelog::CUsageLogRequestMedia(resolved, blocked, mask, media));
  }
  switch (r) {
    case settings::LWB_Allow:
      SubmitUrlRecord(std::move(resolved), false, mask);
      break;
    case settings::LWB_Block_Category:
      SubmitUrlRecord(std::move(resolved), true, mask);
      extra = CategoryMarks(mask);
      if (!m_Blocking) r = settings::LWB_Allow;
      break;
    case settings::LWB_Allow_Override:
    case settings::LWB_Allow_OverrideGlobal:
      SubmitUrlRecord(std::move(resolved), false, std::nullopt);
      break;
    case settings::LWB_Block_Override:
    case settings::LWB_Block_OverrideGlobal:
      SubmitUrlRecord(std::move(resolved), true, std::nullopt);
      if (!m_Blocking) {
        r = r == settings::LWB_Block_Override ? settings::LWB_Allow_Override : settings::LWB_Allow_OverrideGlobal;
      }
      break;
    case settings::LWB_Block_YouTube:
      SubmitUrlRecord(std::move(resolved), true, std::nullopt);
      if (!m_Blocking) r = settings::LWB_Allow;
      break;
    case settings::LWB_Block_Video:
      if (UsageLoggingOn()) SubmitUrlRecord(std::move(resolved), true, mask);
      extra = CategoryMarks(mask);
      if (!m_Blocking) r = settings::LWB_Allow;
      break;
    case settings::LWB_Block_Uncategorized:
    case settings::LWB_Block_ImageSearch:
    case settings::LWB_Block_SignUp:
    case settings::LWB_Block_NotLoggedIn:
      break;
    default:
      r = settings::LWB_Block_Uncategorized;
      break;
  }
  return r;
}

namespace {

// The session asks the default profile and then the user's about the same
// text, one after the other on one thread, each category round again, and a
// page is often asked about many times in a row: the last text's parse is
// kept for the next question. A question asked while one is being decided
// on this thread parses its own.
template <typename Decide>
int WithParsed(const std::wstring& url, Decide decide) {
  thread_local usagelog::CUrlRecord t_parsed;  // the default record is the parse of ""
  thread_local bool t_inUse = false;
  if (t_inUse) return decide(usagelog::CUrlRecord(url));
  if (t_parsed.raw != url) t_parsed.Assign(url);
  struct InUse {
    InUse() { t_inUse = true; }
    ~InUse() { t_inUse = false; }
  } inUse;
  return decide(static_cast<const usagelog::CUrlRecord&>(t_parsed));
}

}  // namespace

int UrlBlockingSettings::CheckSite(const std::wstring& url, std::wstring& extra,
                                   const settings::VideoPageChecks& videoPages, settings::PageCategories* categories) {
  return WithParsed(
      url, [&](const usagelog::CUrlRecord& parsed) { return CheckSite(parsed, extra, videoPages, categories); });
}

int UrlBlockingSettings::CheckSite(const std::wstring& url, std::wstring& extra) {
  return WithParsed(url, [&](const usagelog::CUrlRecord& parsed) { return CheckSite(parsed, extra); });
}

void InstallUrlDecision() {
  settings::SetUrlPolicyFactory([](const common::fieldtext::PrefsText* prefs) -> std::unique_ptr<settings::UrlPolicy> {
    if (prefs) return std::make_unique<UrlBlockingSettings>(*prefs);
    return std::make_unique<UrlBlockingSettings>();
  });
}

settings::VideoPageChecks LookUpVideoPages(const std::wstring& text, const VideoPageChecker& check) {
  settings::VideoPageChecks pages;
  // Most questions are about other sites: only a text that names the video
  // site, or an https address that its certificate may name after it, is
  // parsed here.
  if (!common::text::ContainsNoCase(text, kVideoSiteDomain) && !text.starts_with(L"https://")) return pages;
  const usagelog::CUrlRecord url(text);
  if (!common::text::EqualsNoCase(url.domain, kVideoSiteDomain) && !url.IsHttpsIPAddress()) return pages;
  const auto lookUp = [&](const std::wstring& address) {
    if (pages.Find(address) != nullptr) return;
    settings::VideoPageCheck page;
    page.url = address;
    page.block = check(address, page.title, page.description, page.thumbnail);
    pages.Add(std::move(page));
  };
  // The address the media step sees, resolved as the decision resolves it
  // (the host cache keeps a certificate's name for the decision to find).
  usagelog::CUrlRecord resolved = url;
  CutVideoSiteNavigateMark(resolved.raw);
  if (resolved.IsHttpsIPAddress()) GetHostCache().ResolveURL(resolved);
  if (common::text::EqualsNoCase(resolved.domain, kVideoSiteDomain)) lookUp(resolved.raw);
  if (common::text::EqualsNoCase(url.domain, kVideoSiteDomain) && common::text::EqualsNoCase(YouTubeSetting(), L"Y")) lookUp(url.raw);
  return pages;
}

settings::VideoPageChecks LookUpVideoPages(const std::wstring& url) {
  return LookUpVideoPages(url, [](const std::wstring& page, std::wstring& title, std::wstring& description,
                                  std::wstring& thumbnail) {
    return CYouTubeChecker().CheckUrl(page, title, description, thumbnail);
  });
}

}  // namespace client::requests
