// One change to a hive: holds the hive's write lock and brackets the change
// with the generation counters (generation.h), so that readers drop what they
// kept and never keep anything read while the change is under way.
//
// The lock is flock() on "@lock" at the hive root, a file only the hive's
// owner can open, so a reader without write access cannot hold writers up. A
// writer killed in the middle releases the lock with its process; the next
// session sees `begun` ahead of `ended`, removes the temporary files the dead
// writer left, and closes the gap.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/registry/generation.h"
#include "platform/base/unique_fd.h"

namespace platform::registry {

class Hive;

class WriteSession {
 public:
  WriteSession() = default;
  ~WriteSession() { End(); }
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // Opens (making it when missing) the hive root, takes the lock and marks a
  // change as begun. ERROR_ACCESS_DENIED when this process may not write the
  // hive; ERROR_TIMEOUT when the owner of a foreign hive holds its lock.
  LSTATUS Begin(const Hive& hive);
  int RootFd() const { return m_root.Get(); }
  // Marks the change as ended and releases the lock (also done on destruction).
  void End();

 private:
  UniqueFd m_root;
  UniqueFd m_lock;
  UniqueFd m_generation;
  GenerationCounters m_counters;
  bool m_active = false;
};

}  // namespace platform::registry
