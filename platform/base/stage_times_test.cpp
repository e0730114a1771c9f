#include "platform/base/stage_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/testkit/test_root.h"

namespace platform {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A time falls into the bucket whose bound it is below and whose lower
// bound it reaches; what is past the last bound stays in the last bucket.
TEST(StageTimesTest, TimesFallIntoPowerOfTwoBuckets) {
  struct Case {
    nanoseconds elapsed;
    std::size_t bucket;
  } const cases[] = {
      {nanoseconds(-5), 0},      {nanoseconds(0), 0},       {nanoseconds(999), 0},
      {microseconds(1), 1},      {microseconds(2), 2},      {microseconds(3), 2},
      {microseconds(4), 3},      {microseconds(1023), 10},  {microseconds(1024), 11},
      {std::chrono::seconds(1), 20},  {std::chrono::hours(1), StageTimes::kBuckets - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StageTimes::BucketOf(c.elapsed), c.bucket) << c.elapsed.count() << " ns";
  }
}

// The text sums every thread's shard: a line per stage that counted, with
// its count, its total in microseconds and its buckets, which a reader
// subtracts between two snapshots.
TEST(StageTimesTest, TheTableSumsTheThreadsAndIsWrittenWhole) {
  StageTimes times;
  times.Add(Stage::kQuestionLine, microseconds(3));
  std::thread other([&] {
    times.Add(Stage::kQuestionLine, microseconds(5));
    times.Add(Stage::kUpstreamAnswer, std::chrono::milliseconds(2));
  });
  other.join();

  const auto dir = testkit::MakeTempDir("stage-times");
  ASSERT_TRUE(times.WriteTo(dir / "stages"));
  std::ifstream text(dir / "stages");
  std::string line;
  std::size_t lines = 0;
  while (std::getline(text, line)) {
    ++lines;
    std::istringstream fields(line);
    std::string name;
    std::uint64_t count = 0, totalUs = 0, bucket = 0;
    fields >> name >> count >> totalUs;
    std::uint64_t buckets[StageTimes::kBuckets] = {};
    for (std::size_t i = 0; i < StageTimes::kBuckets && fields >> bucket; ++i) buckets[i] = bucket;
    if (name == "question_line") {
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(totalUs, 8u);
      EXPECT_EQ(buckets[2], 1u);  // 3 us
      EXPECT_EQ(buckets[3], 1u);  // 5 us
    } else if (name == "upstream_answer") {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(buckets[11], 1u);  // 2000 us
    } else {
      ADD_FAILURE() << "a stage that counted nothing: " << line;
    }
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace platform
