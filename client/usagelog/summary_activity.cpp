#include "client/usagelog/summary_activity.h"

#include <ctime>

#include "client/usagelog/usage_log_files.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"

namespace client::usagelog {
namespace {

constexpr std::size_t kPostDataLimit = 100;

void AddCounted(std::vector<SiteVisitEntry>& list, const std::wstring& text) {
  for (SiteVisitEntry& entry : list) {
    if (common::text::EqualsNoCase(entry.text, text)) {
      ++entry.count;
      return;
    }
  }
  list.emplace_back(text);
}

// The part of an "AB:" program text after its first comma.
std::wstring ActivityProgramFile(const std::wstring& program) {
  const std::size_t comma = program.find(L',');
  return comma == std::wstring::npos ? program : program.substr(comma + 1);
}

settings::VisitedUrl VisitedFrom(const CUrlRecord& page) {
  settings::VisitedUrl url;
  url.raw = page.raw;
  url.siteWord = page.domain;
  url.suffix = page.tld;
  url.isAddress = page.isIP;
  return url;
}

}  // namespace

void UserActivity::AddTime(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr || local.tm_hour < 6) {
    ++lateNight;
  } else if (local.tm_hour < 12) {
    ++morning;
  } else if (local.tm_hour < 18) {
    ++afternoon;
  } else {
    ++evening;
  }
}

void UserActivity::AddVisit(const std::wstring& site) { AddCounted(visitedSites, site); }
void UserActivity::AddBlockedSite(const std::wstring& site) { AddCounted(blockedSites, site); }
void UserActivity::AddBlockedProgram(const std::wstring& program) { AddCounted(blockedPrograms, program); }

void UserActivity::AddSearchTerm(const CUrlRecord& page, const std::wstring& term, std::int64_t time, bool blocked) {
  SiteVisitEntry& entry = searchTerms.emplace_back(term);
  entry.page = page;
  entry.time = time;
  entry.flag = blocked;
}

void UserActivity::AddPost(const std::wstring& site, const std::wstring& data, const std::wstring& keyword) {
  for (PostGroup& group : posts) {
    if (!common::text::EqualsNoCase(group.site, site)) continue;
    if (keyword.empty()) {
      for (const auto& pair : group.pairs) {
        if (common::text::EqualsNoCase(pair.first, data)) return;
      }
    }
    group.pairs.emplace_back(data, keyword);
    return;
  }
  posts.push_back({site, {{data, keyword}}});
}

bool UserActivity::HasActivity() const {
  return !visitedSites.empty() || !searchTerms.empty() || !blockedSites.empty() || !blockedPrograms.empty() ||
         !posts.empty();
}

std::wstring SiteName(const CUrlRecord& page) {
  if (page.IsIPAddress()) return page.ip;
  return page.domain + L"." + page.tld;
}

std::wstring SummaryPostData(const std::wstring& data) {
  // The service reads tab, line feed and carriage return as the text of
  // their character references.
  std::wstring escaped;
  for (wchar_t c : common::xml::XmlEscape(data, false)) {
    if (c == L'\t' || c == L'\n' || c == L'\r') {
      escaped += L"&#" + std::to_wstring(static_cast<int>(c)) + L";";
    } else {
      escaped += c;
    }
  }
  if (escaped.size() > kPostDataLimit) escaped.resize(kPostDataLimit);
  return escaped;
}

SummaryActivity::SummaryActivity(std::vector<settings::SearchTermCriterion> criteria)
    : m_criteria(std::move(criteria)) {}

bool SummaryActivity::CollectLogEntries(const std::filesystem::path& folder, std::optional<std::int64_t> begin,
                                        std::optional<std::int64_t> end, const std::atomic<bool>* stop) {
  if (!begin || !end) return false;
  for (const std::filesystem::path& file : ListLogFiles(folder, true)) {
    if (stop != nullptr && stop->load()) break;
    for (const auto& record : ReadLogFile(file)) {
      if (record->Time() >= *begin && record->Time() <= *end) AddEntry(*record);
    }
  }
  if (stop != nullptr && stop->load()) return false;
  return HasAnyActivity();
}

UserActivity& SummaryActivity::FindOrAddUser(const std::wstring& userName) {
  for (UserActivity& user : m_users) {
    if (common::text::EqualsNoCase(user.userName, userName)) return user;
  }
  UserActivity& added = m_users.emplace_back();
  added.userName = userName;
  return added;
}

void SummaryActivity::AddEntry(const CUsageLogRequest& record) {
  if (common::text::EqualsNoCase(record.GetUserName(), L"*")) return;
  UserActivity& user = FindOrAddUser(record.GetUserName());
  switch (record.Kind()) {
    case UsageLog_URL: {
      const auto& url = static_cast<const CUsageLogRequestURL&>(record);
      if (url.m_url.domain.empty()) return;
      user.AddTime(record.Time());
      if (url.m_blocked) {
        user.AddBlockedSite(SiteName(url.m_url));
      } else {
        user.AddVisit(SiteName(url.m_url));
      }
      if (!m_criteria.empty()) {
        const std::wstring term = settings::ExtractSearchTerm(m_criteria, VisitedFrom(url.m_url));
        if (!term.empty()) user.AddSearchTerm(url.m_url, term, record.Time(), url.m_blocked);
      }
      return;
    }
    case UsageLog_App: {
      const auto& app = static_cast<const CUsageLogRequestApp&>(record);
      if (!app.m_blocked) return;
      const std::wstring file = ActivityProgramFile(app.m_program);
      user.AddBlockedProgram(app.m_description.empty() ? file : app.m_description + L" (" + file + L")");
      return;
    }
    case UsageLog_Post: {
      const auto& post = static_cast<const CUsageLogRequestPost&>(record);
      user.AddPost(SiteName(post.m_url), SummaryPostData(post.m_data), post.m_keyword);
      return;
    }
    default:
      return;
  }
}

bool SummaryActivity::HasAnyActivity() const {
  for (const UserActivity& user : m_users) {
    if (user.HasActivity()) return true;
  }
  return false;
}

}  // namespace client::usagelog
