// The process-wide queue of formatted usage-log lines between the threads
// that decide (they push under the session lock) and the usage-logging
// thread (it pops). The queue owns the lines it holds. Its own lock is held
// only for one push or one pop (of one line or of a run of them).
//
// It holds at most kMaxQueuedUnits characters: when the lines cannot be
// written as fast as they come (the server or the file failing), later lines
// are dropped and counted rather than the client's memory growing without
// end; the logging thread says in the main log how many.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace client::usagelog {

class UsageLogQueue {
 public:
  // A line holds at most this many UTF-16 units, its line feed included.
  static constexpr std::size_t kMaxLineUnits = 1024;
  // All lines held together: a few thousand lines, a few megabytes.
  static constexpr std::size_t kMaxQueuedUnits = std::size_t{1} << 20;

  static UsageLogQueue& Instance();

  // Adds the line at the end. A longer line keeps its first 1023 units (one
  // fewer when a surrogate pair would be split) and gets a line feed. False,
  // with the line dropped and counted, when the queue is full. `alone`, when
  // given, says whether the line went into an empty queue: only then does
  // the logging thread need a wake, for one that takes a line goes on until
  // the queue is empty.
  bool Push(std::wstring line, bool* alone = nullptr);
  // The oldest line, removed from the queue; nothing when it is empty.
  std::optional<std::wstring> Pop();
  // Moves up to `most` of the oldest lines, in order, to the end of `lines`
  // under one hold of the lock (a deciding thread pushing meanwhile waits
  // once, not once a line); how many it moved.
  std::size_t PopInto(std::vector<std::wstring>& lines, std::size_t most);
  std::size_t Count() const;
  // The lines dropped since the last call, and the count started again.
  std::size_t TakeDropped();

  // The line as Push keeps it.
  static std::wstring CapLine(std::wstring line);

 private:
  mutable std::mutex m_lock;
  std::deque<std::wstring> m_lines;
  std::size_t m_units = 0;
  std::size_t m_dropped = 0;
};

}  // namespace client::usagelog
