// The activity behind a summary report: the daily usage logs of the period
// read back and summed per user (time of day, visited and blocked sites,
// searches, blocked programs, posts of private data). One collection per
// report run; it is thrown away once the document is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/settings/search_terms.h"
#include "client/usagelog/url_record.h"
#include "client/usagelog/usage_record.h"

namespace client::usagelog {

// A counted text: a site, a search term or a program.
struct SiteVisitEntry {
  explicit SiteVisitEntry(std::wstring entryText) : text(std::move(entryText)) {}
  std::wstring text;
  std::int32_t count = 1;
  CUrlRecord page;            // for a search term: the page it was found on
  std::int64_t time = 0;      // for a search term: when
  bool flag = false;          // for a search term: the page was blocked
  std::wstring extra;

  // Higher count first; equal counts are not ordered (use a stable sort).
  static bool ByCountDescending(const SiteVisitEntry& a, const SiteVisitEntry& b) { return a.count > b.count; }
  // Earlier first; for equal times, the shorter text first.
  static bool ByTime(const SiteVisitEntry& a, const SiteVisitEntry& b) {
    return a.time != b.time ? a.time < b.time : a.text.size() < b.text.size();
  }
};

struct PostGroup {
  std::wstring site;
  std::vector<std::pair<std::wstring, std::wstring>> pairs;  // (data, keyword), in the order added
};

struct UserActivity {
  std::wstring userName;
  std::int32_t morning = 0, afternoon = 0, evening = 0, lateNight = 0;
  std::vector<SiteVisitEntry> visitedSites;
  std::vector<SiteVisitEntry> searchTerms;
  std::vector<SiteVisitEntry> blockedSites;
  std::vector<SiteVisitEntry> blockedPrograms;
  std::vector<PostGroup> posts;

  // Local hour 0-5 late night, 6-11 morning, 12-17 afternoon, 18-23 evening;
  // a time with no local form counts as late night.
  void AddTime(std::int64_t time);
  // Counted, looked up without regard to case, kept in first-met order.
  void AddVisit(const std::wstring& site);
  void AddBlockedSite(const std::wstring& site);
  void AddBlockedProgram(const std::wstring& program);
  // Appended as it is: every search is its own entry.
  void AddSearchTerm(const CUrlRecord& page, const std::wstring& term, std::int64_t time, bool blocked);
  // A pair whose data the group holds already (case aside) is dropped when it
  // brings no keyword.
  void AddPost(const std::wstring& site, const std::wstring& data, const std::wstring& keyword);
  // Any list has an entry; the time counters alone are no activity.
  bool HasActivity() const;
};

// The host for an address, else the site word and suffix ("%s.%s").
std::wstring SiteName(const CUrlRecord& page);

// Post data as the summary keeps it: controls made harmless, then its first
// 100 characters.
std::wstring SummaryPostData(const std::wstring& data);

class SummaryActivity {
 public:
  // The search-term criteria of the settings current at the start of the
  // run; empty when search terms are not logged.
  explicit SummaryActivity(std::vector<settings::SearchTermCriterion> criteria = {});

  // Reads every daily file of `folder`, newest first, and adds each record
  // whose time lies in [begin, end] (epoch seconds, both included). No bound
  // means nothing to report. Answers HasAnyActivity; false also when `stop`
  // was set.
  bool CollectLogEntries(const std::filesystem::path& folder, std::optional<std::int64_t> begin,
                         std::optional<std::int64_t> end, const std::atomic<bool>* stop = nullptr);
  // Adds one record to its user's activity; records of "*" are ignored.
  void AddEntry(const CUsageLogRequest& record);
  UserActivity& FindOrAddUser(const std::wstring& userName);
  bool HasAnyActivity() const;
  // In the order the users were first met.
  std::vector<UserActivity>& Users() { return m_users; }
  const std::vector<UserActivity>& Users() const { return m_users; }
  void Clear() { m_users.clear(); }

 private:
  std::vector<settings::SearchTermCriterion> m_criteria;
  std::vector<UserActivity> m_users;
};

}  // namespace client::usagelog
