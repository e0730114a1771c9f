// The client's answer to monitored data ("PX:monitordata"): requests that
// change what the core does with the connection, and the watch list they
// may fill.
//
// Answer text (after "PX:req" and one more character): a count, then that
// many requests of five numbers k, a, b, c, d, where a request with k = 0
// has one more field, a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

enum MonitorRequestKind : std::int32_t {
  MonitorRequest_Watch = 0,      // a 0/1: the connection becomes monitored; a 2: add a watch entry
  MonitorRequest_StopWatch = 1,  // a 0/1: the connection is no longer monitored; a 2: empty the watch list
  MonitorRequest_Block = 2,      // block and reset the connection
};

struct MonitorRequest {
  std::int32_t kind = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t c = 0;
  std::int32_t d = 0;
  std::wstring text;  // k = 0 only
};

// The requests of an answer text, in order. The count is not believed
// beyond the requests present: reading stops at the first request that is
// cut short or holds a field that is no 32-bit number (that request is
// dropped). The reply's trailer ("!<id>~~!") is no part of any field.
std::vector<MonitorRequest> ParseMonitorRequests(std::string_view text);

// One entry the client's monitor asked the core to keep.
struct WatchEntry {
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::int32_t third = 0;
  std::wstring text;
};

// The filter's watch list. The core only keeps it for the client and makes
// no decision from it, so it is bounded: past kMaxEntries, further entries
// are dropped rather than letting the client grow the service's memory
// without end. Safe for any number of threads.
class WatchList {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  // False when the list is full (the entry is dropped).
  bool Add(WatchEntry entry);
  void Clear();
  std::vector<WatchEntry> Entries() const;
  std::size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::vector<WatchEntry> m_entries;
};

}  // namespace core::service
