#include "platform/base/frame_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

#ifdef KS_FRAME_CACHE_OFF
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

// Every block holds what is written into it up to its size, and blocks in
// use never share memory, whatever sizes are taken and given back in turn.
TEST(FrameCache, BlocksInUseAreDistinctAndWholeAcrossSizes) {
  const std::size_t sizes[] = {1, 63, 64, 65, 176, 256, 1000, 1024, 1025, 5000};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<void*, std::size_t>> taken;
    for (const std::size_t size : sizes) {
      for (int i = 0; i < 40; ++i) {
        void* block = FrameCache::Take(size);
        std::memset(block, static_cast<int>(taken.size() & 0xFF), size);
        taken.emplace_back(block, size);
      }
    }
    std::set<void*> distinct;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto* bytes = static_cast<const unsigned char*>(taken[i].first);
      EXPECT_EQ(bytes[0], i & 0xFF);
      EXPECT_EQ(bytes[taken[i].second - 1], i & 0xFF);
      distinct.insert(taken[i].first);
    }
    EXPECT_EQ(distinct.size(), taken.size());
    for (const auto& [block, size] : taken) FrameCache::Give(block, size);
  }
}

// A block given back serves the next take of its size class on the same
// thread, and only of its class.
TEST(FrameCache, AGivenBlockServesTheNextTakeOfItsClass) {
  struct Case {
    std::size_t given;
    std::size_t taken;
    bool same;
  } const cases[] = {
      {176, 176, true},
      {130, 190, true},   // one class: 129..192 bytes
      {100, 200, false},  // another class
      {1024, 1024, true},
  };
  for (const Case& c : cases) {
    void* block = FrameCache::Take(c.given);
    FrameCache::Give(block, c.given);
    void* next = FrameCache::Take(c.taken);
    if (kKeeps) {
      EXPECT_EQ(next == block, c.same) << c.given << " then " << c.taken;
    }
    FrameCache::Give(next, c.taken);
  }
}

// Blocks taken on one thread and given back on another, which then ends:
// what each thread kept is freed (the leak check of a sanitized build says
// so) and the blocks are usable meanwhile.
TEST(FrameCache, BlocksMoveBetweenThreadsThatEnd) {
  std::vector<void*> blocks;
  std::thread taker([&] {
    for (int i = 0; i < 100; ++i) blocks.push_back(FrameCache::Take(200));
    FrameCache::Give(FrameCache::Take(300), 300);
  });
  taker.join();
  std::thread giver([&] {
    for (void* block : blocks) FrameCache::Give(block, 200);
    void* again = FrameCache::Take(200);
    std::memset(again, 1, 200);
    FrameCache::Give(again, 200);
  });
  giver.join();
}

}  // namespace
}  // namespace platform
