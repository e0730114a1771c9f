#include "platform/base/stage_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/testkit/test_root.h"

namespace platform {
namespace {

using Mark = StageTrace::Mark;
using std::chrono::microseconds;

// Only the named uid's connections get marks; each of their lines gives the
// accept on the shared clock and every mark after it, -1 for a mark the
// connection never passed (a connection reset before its upstream
// connected, say), so a reader can tell a skipped step from a quick one.
TEST(StageTraceTest, TracesOnlyTheNamedUserAndWritesEachMarkAfterTheAccept) {
  const auto file = testkit::MakeTempDir("trace") / "trace";
  ASSERT_EQ(setenv("KS_STAGE_TRACE", file.c_str(), 1), 0);
  ASSERT_EQ(setenv("KS_STAGE_TRACE_UID", "4321", 1), 0);
  StageTrace::InstallFromEnvironment();

  EXPECT_TRUE(StageTrace::Watches(4321));
  EXPECT_FALSE(StageTrace::Watches(4322));
  EXPECT_FALSE(StageTrace::Watches(0));
  EXPECT_EQ(StageTrace::MarksFor(1000), nullptr);
  const auto marks = StageTrace::MarksFor(4321);
  ASSERT_NE(marks, nullptr);

  const StageTrace::Clock::time_point accepted{std::chrono::nanoseconds(5'000'123'456)};
  auto at = [&](Mark mark) -> StageTrace::Clock::time_point& { return (*marks)[static_cast<std::size_t>(mark)]; };
  at(Mark::kAccepted) = accepted;
  at(Mark::kOwner) = accepted + microseconds(150);
  at(Mark::kVerdict) = accepted + microseconds(2'000);
  at(Mark::kClosed) = accepted + microseconds(9'000);
  StageTrace::Write(40000, *marks);

  std::ifstream in(file);
  std::string header, line;
  ASSERT_TRUE(std::getline(in, header));
  EXPECT_EQ(header, StageTrace::Header());
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "40000 5000123456 150 2000 -1 -1 -1 -1 9000");
}

}  // namespace
}  // namespace platform
