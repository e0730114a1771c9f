// The activity report of one member: the parsed usage records of a date
// range summed into an "activity" document (web sites with every address,
// searches, most visited sites and the time of day, videos, music,
// conversations, programs, posts and e-mail correspondents) that the log
// viewer renders through the resource module's style sheet.
//
// Existing entries are found again through tables keyed by their texts,
// never with a query built from the data, so any character of a URL or name
// is just text, and a build takes time in proportion to its records. Texts
// go into the document as the member saw them (only controls that XML cannot
// hold become blanks); the document escapes them once when it is written.
// Category fields are shown as the names of the current resource module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/settings/search_terms.h"
#include "client/usagelog/summary_activity.h"
#include "client/usagelog/usage_record.h"
#include "platform/xml/xml_document.h"

namespace client::usagelog {

// Outside services named by role.
inline constexpr const wchar_t* kVideoSiteDomain = L"youtube.com";
inline constexpr const wchar_t* kMusicStoreDomain = L"apple.com";
inline constexpr const wchar_t* kWindowsMediaDomain = L"windowsmedia.com";
inline constexpr std::size_t kMaxActivitySites = 12;
inline constexpr std::size_t kMaxTopSearches = 10;

struct ActivityReportInput {
  std::wstring userName;
  std::int64_t beginDate = 0;  // epoch seconds of the range's first and last days
  std::int64_t endDate = 0;
  std::wstring resourcePath;
  std::wstring locale;
  std::wstring affiliateId;
};

struct ActivityReportOptions {
  // Search terms of the member are logged: the search-term section is built.
  bool logSearchTerms = false;
  std::vector<settings::SearchTermCriterion> criteria;
  // The reason text shown for a category text; by default the category
  // names of the current resource module (GetLogReasonText), or
  // the category text when no module is loaded.
  std::function<std::wstring(const std::wstring& category, bool blocked)> reasonText;
  // Progress: given the position, false when the user cancelled. Asked for
  // the cancel only at every hundredth record.
  std::function<bool(std::size_t position)> progress;
  // Seeds the random part of the top searches.
  std::uint32_t seed = 0;
};

// "%m/%d/%Y - %I:%M %p" of the local time.
std::wstring ReportTimeText(std::int64_t time);

class UsageReportBuilder {
 public:
  explicit UsageReportBuilder(ActivityReportOptions options);

  // `records` oldest first; they are only read. False when cancelled (the
  // document is then half built).
  bool Build(platform::xml::Document& document, const std::vector<const CUsageLogRequest*>& records,
             const ActivityReportInput& input);

 private:
  void AddUrl(const CUsageLogRequestURL& record, const std::wstring& time);
  void AddKeyword(const CUsageLogRequestKeyword& record, const std::wstring& time);
  // The "urls" entry of the site with that blocked flag, made when missing.
  platform::xml::Node UrlEntry(const std::wstring& site, bool blocked);
  void AddUrlDetail(platform::xml::Node entry, const std::wstring& entryKey, const CUrlRecord& url,
                    const std::wstring& category, bool blocked, const std::wstring& time);
  void AddApp(const std::wstring& name, bool blocked, const std::wstring& time);
  void AddIM(const CUsageLogRequestIM& record, const std::wstring& time);
  void AddEmail(const CUsageLogRequestEmail& record, const std::wstring& time);
  void AddPost(const CUsageLogRequestPost& record, const std::wstring& time);
  void AddMedia(const CUsageLogRequestMedia& record, const std::wstring& time);
  void OfferSearchTerm(const CUrlRecord& url, bool blocked, std::int64_t time, const std::wstring& category);
  void WriteSearchTerms();
  void WriteSiteVisits();
  // The "total" of every counted entry met more than once.
  void WriteCounts();
  void WriteUsageAndTotals();
  void CountVisit(const std::wstring& site);
  std::wstring Reason(const std::wstring& category, bool blocked) const;
  platform::xml::Node Add(platform::xml::Node parent, const wchar_t* name, const std::wstring& text = {});

  ActivityReportOptions m_options;
  std::vector<std::wstring> m_excludedSites;
  platform::xml::Document* m_document = nullptr;
  platform::xml::Node m_root, m_websites, m_urls, m_searchTerms, m_siteVisits, m_usage, m_videos, m_music, m_im,
      m_apps, m_socialnet, m_email;
  std::uint32_t m_urlsBlocked = 0, m_urlsAllowed = 0, m_appsBlocked = 0, m_appsAllowed = 0, m_emailBlocked = 0,
                m_emailAllowed = 0, m_searchBlocked = 0, m_searchAllowed = 0, m_videosBlocked = 0,
                m_videosAllowed = 0, m_songs = 0, m_imBlocked = 0, m_imAllowed = 0;
  std::uint32_t m_morning = 0, m_afternoon = 0, m_evening = 0, m_lateNight = 0;
  std::vector<SiteVisitEntry> m_siteVisitList;
  std::unordered_map<std::wstring, std::size_t> m_siteVisitPlaces;  // site -> its place in the list
  std::vector<SiteVisitEntry> m_searchTermList;

  // An entry whose "total" counts its records, written at the end.
  struct Counted {
    platform::xml::Node node;
    std::uint32_t total = 1;
  };
  std::unordered_map<std::wstring, Counted> m_counted;  // url-detail, app, email
  std::unordered_map<std::wstring, platform::xml::Node> m_urlEntries;     // site and blocked flag
  std::unordered_map<std::wstring, platform::xml::Node> m_firstUrlEntry;  // site
  std::unordered_map<std::wstring, platform::xml::Node> m_conversations;  // lower-case id
  std::unordered_map<std::wstring, platform::xml::Node> m_socialEntries;  // site
  std::unordered_set<std::wstring> m_videoTitles;
  std::unordered_set<std::wstring> m_albums;
};

}  // namespace client::usagelog
