// The URL part of a profile: decides one URL from the member's overrides and
// the page's categories, records the visit and the media the page shows,
// marks the reply with the page's categories and, when blocking is off
// (monitor only), turns blocks into passes. It plugs into the settings through client::settings::UrlPolicy
// (InstallUrlDecision).
//
// What the decision needs from parts built elsewhere (the categoriser, the
// customer-service and safe-search switches, the alert rules, the usage log)
// comes through UrlDecisionHooks; each hook has a default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/requests/media_url_parser.h"
#include "client/requests/override_lists.h"
#include "client/settings/session_hooks.h"
#include "client/settings/url_policy.h"
#include "client/usagelog/url_record.h"
#include "client/usagelog/usage_record.h"
#include "common/fieldtext/prefs_text.h"

namespace client::requests {

struct UrlDecisionHooks {
  // The page's category mask; false when it could not be categorised.
  // Default: no categoriser, every page fails.
  std::function<bool(const usagelog::CUrlRecord& url, std::uint64_t& mask)> categorize;
  // The category cache alone, for decisions under the session lock, which
  // never wait on the server (page_categories.h). Default: nothing cached.
  std::function<bool(const usagelog::CUrlRecord& url, std::uint64_t& mask)> cachedCategory;
  std::function<bool()> customerServiceMode;  // default false
  std::function<bool()> safeSearchOn;         // default false
  std::function<bool()> usageLoggingOn;       // default: the profile's usage-logging switch
  std::function<bool()> shouldLogVideo;       // default: the profile's video-logging switch
  // The member's video-site setting ("b" blocks all, "Y" filters
  // inappropriate videos). Default: the session's.
  std::function<std::wstring()> youTubeSetting;
  // Defaults: the session's alert rules and usage log.
  std::function<void(const std::wstring& site, std::uint64_t mask)> checkAlert;
  std::function<void(const usagelog::CUsageLogRequest& record)> submitUsage;
};
// Set once at start, before requests are answered.
void SetUrlDecisionHooks(UrlDecisionHooks hooks);

// "&cat=" and each set bit in ascending order, each followed by a comma.
std::wstring CategoryMarks(std::uint64_t mask);

class UrlBlockingSettings : public settings::UrlPolicy {
 public:
  // The default profile: nobody logged in, everything blocked but the
  // overrides of "*".
  UrlBlockingSettings();
  // A user's part from the user's settings text; loads the override files.
  explicit UrlBlockingSettings(const common::fieldtext::PrefsText& prefs);
  // A user's part with the given rules and empty lists, for tests.
  UrlBlockingSettings(bool blocking, std::uint64_t catMask);

  int CheckSite(const std::wstring& url, std::wstring& extra, const settings::VideoPageChecks& videoPages,
                settings::PageCategories* categories) override;
  // With no video-site page looked up.
  int CheckSite(const std::wstring& url, std::wstring& extra);

  int CheckSite(const usagelog::CUrlRecord& url, std::wstring& extra, const settings::VideoPageChecks& videoPages = {},
                settings::PageCategories* categories = nullptr);
  // The decision alone: the page's mask, the URL as decided (resolved) and
  // what media the page shows (kind none when it shows none). The video
  // site's checker is not run here: its answers come in `videoPages`.
  int CheckBlockOnURL(const usagelog::CUrlRecord& url, std::uint64_t& mask, usagelog::CUrlRecord& resolved);
  int CheckBlockOnURL(const usagelog::CUrlRecord& url, std::uint64_t& mask, usagelog::CUrlRecord& resolved,
                      usagelog::CMediaInfo& media, const settings::VideoPageChecks& videoPages = {},
                      settings::PageCategories* categories = nullptr);

  OverrideLists& Overrides() { return m_Overrides; }

 private:
  bool m_HasUser = false;
  bool m_Blocking = true;
  OverrideLists m_Overrides;
  MediaUrlParser m_MediaParser;
  std::uint64_t m_CatMask = ~std::uint64_t{0};
};

// Makes the settings build their URL part with UrlBlockingSettings.
void InstallUrlDecision();

// The video site's check of one page (CYouTubeChecker::CheckUrl's form):
// true blocks; fills the page's title, description and thumbnail address.
using VideoPageChecker = std::function<bool(const std::wstring& url, std::wstring& title,
                                            std::wstring& description, std::wstring& thumbnail)>;
// Looks up the video-site pages that the decision of `url` will read, before
// the session lock is taken: the page as the decision resolves it (its media
// details, asked for every video-site page) and, while the member's setting
// filters inappropriate videos, the page as received. One address is looked
// up once. Nothing is looked up for other sites.
settings::VideoPageChecks LookUpVideoPages(const std::wstring& url, const VideoPageChecker& check);
// With the video site's own checker (its feed, the session's keyword lists).
settings::VideoPageChecks LookUpVideoPages(const std::wstring& url);

}  // namespace client::requests
