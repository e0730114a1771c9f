// What the log viewer reads and shows, apart from its window: the daily
// files of a date range read into records (every member's for the parent,
// only the viewer's own otherwise), the members found, and the plain
// message page. Reading reports its progress and stops at a cancel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/usagelog/usage_record.h"

namespace client::usagelog {

// The files of `listed` (any order) whose date lies from the local day of
// `begin` to that of `end`, both included, oldest first.
std::vector<std::filesystem::path> SelectLogFiles(const std::vector<std::filesystem::path>& listed,
                                                  std::int64_t begin, std::int64_t end);

// The rows of the viewer's user list: with `allUsers` and members found,
// every member found but "*", in order; otherwise the viewer's own name.
std::vector<std::wstring> LogViewerUserRows(const std::set<std::wstring>& found, const std::wstring& viewerUser,
                                            bool allUsers);

struct LogReadProgress {
  // The bar's position, 0 to 100.
  std::function<void(int position)> setPosition;
  // Asked after each file and every `checkEveryLines` lines; true stops.
  std::function<bool()> cancelled;
  std::size_t checkEveryLines = 1000;
};

class LogViewerRecords {
 public:
  // Reads `files` in order (a file that cannot be read, or a line no kind
  // accepts, is skipped), keeping every record with `allUsers`, else those
  // of `viewerUser` (any case). False when cancelled: the records read so
  // far stay, the members found are forgotten.
  bool Read(const std::vector<std::filesystem::path>& files, const std::wstring& viewerUser, bool allUsers,
            const LogReadProgress& progress);

  const std::vector<std::unique_ptr<CUsageLogRequest>>& Records() const { return m_records; }
  std::vector<const CUsageLogRequest*> RecordPointers() const;
  const std::set<std::wstring>& Users() const { return m_users; }
  void Clear();

 private:
  std::vector<std::unique_ptr<CUsageLogRequest>> m_records;
  std::set<std::wstring> m_users;
};

// The page that shows a plain message in the report's look (style sheet 253
// and image 257 of the module at `modulePath`); the text is escaped.
std::wstring LogViewerMessagePage(const std::wstring& modulePath, const std::wstring& text);

}  // namespace client::usagelog
