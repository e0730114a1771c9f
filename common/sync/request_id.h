// Numbers that tag requests to the web service and to local peers, so that
// an answer can be matched to its request.
#pragma once

#include <cstdint>

namespace common::sync {

// A generator of request ids. An id is the generator's counter (1 to 65000,
// then 1 again) times 100 plus a pseudo-random part of 0 to 98, so ids run
// from 100 to 6500098 and never end in 99. The random part is the C library's
// rand() after srand() with the previous id (14159 before the first), which
// peers may reproduce. Draws are serialised, also across generators, so each
// caller gets its own counter value.
class RequestIdGenerator {
 public:
  std::int32_t Next();
  // Back to the state of a new generator, under the same lock as the draws.
  void Reset();

 private:
  std::uint32_t m_counter = 0;
  std::int32_t m_lastId = 14159;
};

// What the C library's rand() gives right after srand(seed), computed
// without its generator (whose state and lock the process shares).
std::int32_t FirstDrawAfterSeed(unsigned seed);

// The next id of the process-wide generator.
std::int32_t RequestId();

}  // namespace common::sync
