#include "core/service/content/monitor_requests.h"

#include <limits>

#include "common/text/conversions.h"
#include "core/service/content/decimal_reader.h"

namespace core::service {

std::vector<MonitorRequest> ParseMonitorRequests(std::string_view text) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int32_t>::max();

  std::vector<MonitorRequest> requests;
  DecimalReader reader(StripReplyTrailer(text));
  std::int64_t count = 0;
  if (!reader.NextInRange(kLowest, kHighest, count)) return requests;
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t fields[5] = {};
    bool complete = true;
    for (std::int64_t& field : fields) {
      if (!reader.NextInRange(kLowest, kHighest, field)) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    MonitorRequest request;
    request.kind = static_cast<std::int32_t>(fields[0]);
    request.a = static_cast<std::int32_t>(fields[1]);
    request.b = static_cast<std::int32_t>(fields[2]);
    request.c = static_cast<std::int32_t>(fields[3]);
    request.d = static_cast<std::int32_t>(fields[4]);
    if (request.kind == MonitorRequest_Watch) {
      std::string_view word;
      if (!reader.NextWord(word)) break;
      request.text = common::text::NarrowBytesToWide(word.data(), word.size());
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

bool WatchList::Add(WatchEntry entry) {
  std::lock_guard guard(m_lock);
  if (m_entries.size() >= kMaxEntries) return false;
  m_entries.push_back(std::move(entry));
  return true;
}

void WatchList::Clear() {
  std::lock_guard guard(m_lock);
  m_entries.clear();
}

std::vector<WatchEntry> WatchList::Entries() const {
  std::lock_guard guard(m_lock);
  return m_entries;
}

std::size_t WatchList::Size() const {
  std::lock_guard guard(m_lock);
  return m_entries.size();
}

}  // namespace core::service
