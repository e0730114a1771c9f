#include "client/shell/tip_of_the_day.h"

#include <gtest/gtest.h>

namespace client::shell {
namespace {

TEST(TipOfTheDayTest, TipsGoRoundSkippingTheFifthAndStopWhenTurnedOff) {
  const struct {
    unsigned enabled, index;
    int resource;
    unsigned next;
  } cases[] = {
      {1, 1, 201, 2}, {1, 4, 204, 5}, {1, 5, 206, 7}, {1, 6, 206, 7},
      {1, 7, 207, 1}, {1, 0, 201, 2}, {1, 99, 201, 2},
  };
  for (const auto& c : cases) {
    const auto choice = ChooseTip(c.enabled, c.index);
    ASSERT_TRUE(choice.has_value()) << c.index;
    EXPECT_EQ(choice->resource, c.resource) << c.index;
    EXPECT_EQ(choice->nextIndex, c.next) << c.index;
  }
  EXPECT_FALSE(ChooseTip(0, 3).has_value());
}

}  // namespace
}  // namespace client::shell
