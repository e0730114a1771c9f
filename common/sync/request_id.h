// Numbers that tag requests to the web service and to local peers, so that
// an answer can be matched to its request.
#pragma once

#include <atomic>
#include <cstdint>

namespace common::sync {

// A generator of request ids. An id is the generator's counter (1 to 65000,
// then 1 again) times 100 plus a pseudo-random part of 0 to 98, so ids run
// from 100 to 6500098 and never end in 99. The random part is the C library's
// rand() after srand() with the previous id (14159 before the first), which
// peers may reproduce. Each draw takes the generator's state in one atomic
// step, so each caller gets its own counter value and the id that follows
// the one before it; callers on many threads take no lock.
class RequestIdGenerator {
 public:
  std::int32_t Next();
  // Back to the state of a new generator.
  void Reset();

 private:
  // The counter in the high half, the last id in the low half.
  static constexpr std::uint64_t kFirstState = 14159;
  std::atomic<std::uint64_t> m_state{kFirstState};
};

// What the C library's rand() gives right after srand(seed), computed
// without its generator (whose state and lock the process shares).
std::int32_t FirstDrawAfterSeed(unsigned seed);

// The next id of the process-wide generator.
std::int32_t RequestId();

}  // namespace common::sync
