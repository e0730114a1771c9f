// The session facade: every other part of the client reads the current
// session and the current filter settings through these functions, which
// hide the session lock and the state in which nobody is logged in (neutral
// answers: "*", empty, the default profile). The request handlers answer the
// filters' questions: a URL check, "AB:" programs, "AF:" protocols and the
// "EM:" e-mail questions. Program, protocol and e-mail questions go to the
// default profile first and to the user's profile only when the default
// profile leaves them undecided. Texts are returned by value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/settings/login_failure.h"
#include "client/settings/search_terms.h"
#include "client/settings/session_hooks.h"
#include "client/settings/session_login.h"
#include "client/settings/session_time.h"
#include "client/settings/usage_log_settings.h"
#include "client/settings/user_session.h"
#include "client/settings/video_filter_settings.h"
#include "client/settings/video_page_checks.h"

namespace client::settings {

bool Session_IsLoggedIn();
bool Session_IsFilteringDisabled();
// Switches filtering on again and logs the user out.
void Session_EnableFiltering();
std::wstring Session_GetUserName();
std::wstring Session_GetShortUserName(std::size_t maxLength);
std::wstring Session_GetPassword();
bool Session_IsAdminLoggedIn();
bool Session_ShouldCategorizeSSL();
// The categorisation server of the session: "0.0.0.0" and 0 when nobody is
// logged in; the next backup becomes the server (false when none is left).
std::wstring Session_GetAgencyServer();
int Session_GetAgencyPort();
bool Session_UseAgencyBackup();
std::wstring Session_ShouldFilterYouTubeRacy();
bool Session_IsLogViewAllowed();
bool Session_IsPopupBlockerOn();
void Session_MarkActivity();

// Settings accessors: the current settings (the user's, or the default
// profile's when nobody is logged in), under the session lock.
std::wstring Session_GetEmailClientList();
std::wstring Session_GetBadWordList();
std::wstring Session_GetPrivacyDataList();
bool Session_IsBadWord(const std::wstring& word);
// The search-term switches and criteria of the current profile (a copy, so
// the reports can use it after the session lock is released).
bool Session_ShouldLogSearchTerms();
bool Session_IsSafeSearchOn();
std::vector<SearchTermCriterion> Session_GetSearchTermCriteria();
// The video part of the logged-in user's profile.
bool Session_IsVideoFilteringActive();
bool Session_ShouldLogVideo();
// The member's video patterns' verdict on a page (kVideoAllowed while video
// filtering is not active).
int Session_MatchVideoUrl(const VisitedUrl& url, std::uint64_t& mask, std::wstring& title,
                          const VideoCategorizer& categorize);
bool Session_MatchKeyword(const std::wstring& text);
bool Session_AddBlockSite(const std::wstring& url, bool global);
bool Session_AddBlockWord(const std::wstring& word, bool global);
bool Session_AddAllowSite(const std::wstring& url, const std::wstring& adminUser, const std::wstring& adminPassword,
                          bool global);
std::wstring Session_GetPacketRules();
std::wstring Session_GetPacketWatchList();
void Session_CheckAlert(const std::wstring& site, std::uint32_t maskLow, std::uint32_t maskHigh);
// Runs `use` with the current profile's usage-log switches, under the
// session lock; false, without running it, when there is no profile. The
// usage log's gate reads them (usagelog/session_usage_log.h).
bool Session_WithUsageLogSettings(const std::function<void(UsageLogSettings&)>& use);
// The current profile's switch for usage logging at all.
bool Session_IsUsageLoggingOn();

// Request handlers.
// The video-site pages that a URL's decision asks about, looked up from the
// site's feed (over the network).
using VideoPageLookUp = std::function<VideoPageChecks(const std::wstring& url)>;
// A page's category mask from the categorisation server; none when it could
// not be had in time.
using PageCategorizer = std::function<std::optional<std::uint64_t>(const std::wstring& url)>;
// Decides a URL. `lookUp` runs first, on the calling thread, with no session
// lock held (the caller must hold none either), and only while filtering is
// on; the decisions under the lock read what it found. Without it, a
// video-site page counts as one that could not be looked up.
// With `categorize`, the decisions under the lock never ask the server: a
// page they need and that is not cached is categorised by `categorize`
// after the lock is left, and the decision runs again (page_categories.h).
// Without it, the decision asks the server itself, under the lock.
int Session_CheckSite(const std::wstring& url, std::wstring& extra, const VideoPageLookUp& lookUp = {},
                      const PageCategorizer& categorize = {});
// true: block ("AB:Y").
bool Session_CheckProgram(const std::wstring& program, const std::wstring& description);
// true: block ("AF:Y"). Disabled filtering allows every protocol; a text that
// does not begin with a number asks about protocol 0.
bool Session_CheckProtocol(const std::wstring& text);
bool Session_GetEmailControlState();
bool Session_IsBlockedEmailAccount(const std::wstring& account);
bool Session_CheckEmailCorrespondent(const std::wstring& addressText, bool inbound);

// The address between the last "<" and a final ">", else "UNKNOWN".
std::wstring ExtractEmailAddress(const std::wstring& text);

}  // namespace client::settings
