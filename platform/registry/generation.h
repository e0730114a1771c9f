// The change counters of a hive, which let a process keep what it has read
// and still see every write at once.
//
// "@generation" at the hive root holds two little-endian u64: `begun`, raised
// by a writer before it changes anything, and `ended`, set equal to `begun`
// when it is done. Writers hold the hive lock, so at most one is between the
// two steps; a writer that was killed leaves `begun` ahead, and the next
// writer tidies up after it and closes the gap.
//
// A reader maps the file read-only. What it read while `begun` == `ended` ==
// T, and `begun` was still T after the read, stays true while `begun` is T:
// checking that is one load from shared memory. Readers map only the counter
// files of hives that this process or root owns; a file that a user could
// shrink under a mapping would crash the reader.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/base/win_types.h"
#include "platform/base/unique_fd.h"

namespace platform::registry {

inline constexpr const char* kGenerationFile = "@generation";

class Generation {
 public:
  Generation(std::filesystem::path file, uid_t owner);
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // A tag for reads that start now: false while a write is in progress or
  // the counters cannot be mapped (then nothing may be kept).
  bool StableTag(std::uint64_t& tag);
  // True while no write has begun since StableTag gave `tag`.
  bool Unchanged(std::uint64_t tag);

 private:
  const std::uint64_t* Counters();
  const std::uint64_t* MapLocked();

  std::filesystem::path m_file;
  uid_t m_owner;
  std::atomic<const std::uint64_t*> m_counters{nullptr};
  std::atomic<std::int64_t> m_nextCheckMs{0};
  std::mutex m_mu;
  UniqueFd m_fd;
};

// Writer side, used with the hive lock held. `begun` and `ended` as stored
// (zeros for a new file).
struct GenerationCounters {
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
};
// Opens (creating it with `mode`) the counter file under the hive root. An
// existing file must be a plain file of the hive's `owner` with one link, so
// that a file planted in a user's hive cannot turn root's counter update
// into a write somewhere else.
LSTATUS OpenGenerationFile(int rootFd, mode_t mode, uid_t owner, UniqueFd& out, bool& created);
GenerationCounters ReadGeneration(int fd);
// The counters of the hive whose root is open as `rootFd`, read once and not
// mapped: for a hive whose files a user controls. False when there is no
// counter file, or it is not a plain file of at least the counters' size.
bool PeekGeneration(int rootFd, GenerationCounters& out);
void WriteGeneration(int fd, const GenerationCounters& counters);

}  // namespace platform::registry
