// For tests: the records whose lines the usage log queued, read back from
// the queue (which they leave empty) through the log-line reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/usagelog/usage_log_line.h"
#include "client/usagelog/usage_log_queue.h"

namespace client::usagelog::testing {

// The queued lines as they are, each with its line feed.
inline std::vector<std::wstring> TakeQueuedLines() {
  std::vector<std::wstring> lines;
  while (auto line = UsageLogQueue::Instance().Pop()) lines.push_back(std::move(*line));
  return lines;
}

// One record a queued line; null for a line no kind reads back.
inline std::vector<std::unique_ptr<CUsageLogRequest>> TakeQueuedRecords() {
  std::vector<std::unique_ptr<CUsageLogRequest>> records;
  for (std::wstring& line : TakeQueuedLines()) {
    if (!line.empty() && line.back() == L'\n') line.pop_back();
    records.push_back(ParseUsageLogLine(line));
  }
  return records;
}

}  // namespace client::usagelog::testing
