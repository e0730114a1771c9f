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
// peers may reproduce. Draws from several threads take no lock, yet each
// caller gets its own counter value and each id follows from the one before.
class RequestIdGenerator {
 public:
  std::int32_t Next();
  // Back to the state of a new generator.
  void Reset();

 private:
  static constexpr std::int32_t kFirstSeed = 14159;
  static constexpr std::uint64_t Pack(std::uint32_t counter, std::int32_t lastId) {
    return (static_cast<std::uint64_t>(counter) << 32) | static_cast<std::uint32_t>(lastId);
  }
  // The counter in the high half, the last id in the low half: one word, so
  // that a draw claims both at once.
  std::atomic<std::uint64_t> m_state{Pack(0, kFirstSeed)};
};

// What the C library's rand() gives right after srand(seed), computed
// without its generator (whose state and lock the process shares).
std::int32_t FirstDrawAfterSeed(unsigned seed);

// The next id of the process-wide generator.
std::int32_t RequestId();

}  // namespace common::sync
