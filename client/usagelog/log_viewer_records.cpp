#include "client/usagelog/log_viewer_records.h"

#include <algorithm>
#include <ctime>

#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_line.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"

namespace client::usagelog {

namespace {

// Local midnight of a file's date.
std::int64_t DayStart(const LogFileDate& date) {
  std::tm tm{};
  tm.tm_mday = date.day;
  tm.tm_mon = date.month;
  tm.tm_year = date.year;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::int64_t DayStartOf(std::int64_t time) { return DayStart(LocalDateOf(time)); }

}  // namespace

std::vector<std::filesystem::path> SelectLogFiles(const std::vector<std::filesystem::path>& listed,
                                                  std::int64_t begin, std::int64_t end) {
  const std::int64_t first = DayStartOf(begin);
  const std::int64_t last = DayStartOf(end);
  std::vector<std::pair<std::int64_t, std::filesystem::path>> chosen;
  for (const auto& path : listed) {
    const std::int64_t day = DayStart(ParseLogFileName(path.filename().wstring()));
    if (day >= first && day <= last) chosen.emplace_back(day, path);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> files;
  for (auto& entry : chosen) files.push_back(std::move(entry.second));
  return files;
}

std::vector<std::wstring> LogViewerUserRows(const std::set<std::wstring>& found, const std::wstring& viewerUser,
                                            bool allUsers) {
  std::vector<std::wstring> rows;
  if (allUsers) {
    for (const auto& user : found) {
      if (user != L"*") rows.push_back(user);
    }
  }
  if (rows.empty()) rows.push_back(viewerUser);
  return rows;
}

bool LogViewerRecords::Read(const std::vector<std::filesystem::path>& files, const std::wstring& viewerUser,
                            bool allUsers, const LogReadProgress& progress) {
  Clear();
  const int step = files.empty() ? 1 : 100 / static_cast<int>(files.size());
  int position = 0;
  if (progress.setPosition) progress.setPosition(position);
  bool cancelled = false;
  for (const auto& file : files) {
    std::size_t count = 0;
    for (const std::wstring& line : ReadLogFileLines(file)) {
      if (progress.checkEveryLines != 0 && ++count % progress.checkEveryLines == 0 && progress.cancelled &&
          progress.cancelled()) {
        cancelled = true;
        break;
      }
      auto record = ParseUsageLogLine(line);
      if (record == nullptr || static_cast<int>(record->Kind()) >= 8) continue;
      if (!allUsers && !common::text::EqualsNoCase(record->GetUserName(), viewerUser)) continue;
      m_users.insert(record->GetUserName());
      m_records.push_back(std::move(record));
    }
    if (cancelled) break;
    position += step;
    if (progress.setPosition) progress.setPosition(position);
    if (progress.cancelled && progress.cancelled()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) m_users.clear();
  return !cancelled;
}

std::vector<const CUsageLogRequest*> LogViewerRecords::RecordPointers() const {
  std::vector<const CUsageLogRequest*> pointers;
  pointers.reserve(m_records.size());
  for (const auto& record : m_records) pointers.push_back(record.get());
  return pointers;
}

void LogViewerRecords::Clear() {
  m_records.clear();
  m_users.clear();
}

std::wstring LogViewerMessagePage(const std::wstring& modulePath, const std::wstring& text) {
  const std::wstring module = common::xml::XmlEscape(modulePath, true);
  return L"<html><head><META http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
         L"<title>Usage Logs</title></head>"
         L"<link rel=\"stylesheet\" title=\"normal\" type=\"text/css\" href=\"res://" +
         module +
         L"/253\" media=\"all\" />"
         L"<body><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"670\"><tr>"
         L"<td><img src=\"res://" +
         module +
         L"/257\" border=\"0\"></td></tr>"
         L"<tr><td class=\"largetitle\">" +
         common::xml::XmlEscape(text, true) + L"<BR><BR></td></tr></table></body></html>";
}

}  // namespace client::usagelog
