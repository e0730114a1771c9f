// The process-wide queue of formatted usage-log lines between the threads
// that decide (they push under the session lock) and the usage-logging
// thread (it pops). The queue owns the lines it holds. Its own lock is held
// only for one push or one pop.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace client::usagelog {

class UsageLogQueue {
 public:
  // A line holds at most this many UTF-16 units, its line feed included.
  static constexpr std::size_t kMaxLineUnits = 1024;

  static UsageLogQueue& Instance();

  // Adds the line at the end. A longer line keeps its first 1023 units (one
  // fewer when a surrogate pair would be split) and gets a line feed.
  void Push(std::wstring line);
  // The oldest line, removed from the queue; nothing when it is empty.
  std::optional<std::wstring> Pop();
  std::size_t Count() const;

  // The line as Push keeps it.
  static std::wstring CapLine(std::wstring line);

 private:
  mutable std::mutex m_lock;
  std::deque<std::wstring> m_lines;
};

}  // namespace client::usagelog
