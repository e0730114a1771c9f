#include "platform/netfilter/read_buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::netfilter {
namespace {

TEST(ReadBufferPoolTest, KeepsAtMostItsCapAndGivesEveryBlockBack) {
  struct Case {
    std::size_t keep;
    std::size_t taken;  // at once, then all given back
  };
  const Case cases[] = {{0, 3}, {4, 2}, {4, 4}, {4, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << ", taken " << c.taken);
    std::atomic<std::uint64_t> kept{0};
    std::atomic<std::uint64_t> peak{0};
    ReadBufferPool pool(4096, c.keep);
    pool.CountInto(&kept, &peak);
    {
      std::vector<ReadBuffer> buffers;
      for (std::size_t i = 0; i < c.taken; ++i) {
        buffers.push_back(pool.Take());
        ASSERT_EQ(buffers.back().size(), 4096u);
        std::memset(buffers.back().data(), static_cast<int>(i), 4096);
      }
      EXPECT_EQ(pool.out(), c.taken);
    }
    EXPECT_EQ(pool.out(), 0u);
    EXPECT_EQ(pool.kept(), std::min(c.keep, c.taken));
    EXPECT_EQ(kept.load(), pool.kept());
    EXPECT_EQ(peak.load(), pool.kept());
    // A kept block is given out again before a new one is mapped.
    if (pool.kept() > 0) {
      ReadBuffer again = pool.Take();
      EXPECT_EQ(pool.kept(), std::min(c.keep, c.taken) - 1);
    }
    pool.ReleaseKept();
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_EQ(kept.load(), 0u);
  }
}

TEST(ReadBufferPoolTest, AMovedBufferGoesBackOnceFromWhereItEnds) {
  ReadBufferPool pool(1024, 8);
  ReadBuffer first = pool.Take();
  char* block = first.data();
  ReadBuffer second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.data(), block);
  first.Reset();  // empty: nothing goes back
  EXPECT_EQ(pool.out(), 1u);
  ReadBuffer third = pool.Take();
  third = std::move(second);  // third's own block goes back, second's is kept in third
  EXPECT_EQ(pool.out(), 1u);
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(third.data(), block);
  third.Reset();
  EXPECT_EQ(pool.out(), 0u);
  EXPECT_EQ(pool.kept(), 2u);
}

}  // namespace
}  // namespace platform::netfilter
