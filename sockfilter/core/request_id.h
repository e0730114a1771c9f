// The ids of the filter's questions to the client: a counter that runs from
// 1 to 65000 and starts again, times 100, plus a number below 99 drawn from
// a generator seeded with the previous id (14159 before the first), so that
// the ids of two processes seldom meet. The generator is the filter's own:
// the host program's rand() sequence is never touched.
#pragma once

#include <cstdint>

namespace sockfilter {

class RequestIdGenerator {
 public:
  static constexpr std::uint32_t kFirstSeed = 14159;
  static constexpr std::uint32_t kCounterLimit = 65000;

  std::uint32_t Next();

 private:
  std::uint32_t m_counter = 0;
  std::uint32_t m_previous = kFirstSeed;
};

}  // namespace sockfilter
