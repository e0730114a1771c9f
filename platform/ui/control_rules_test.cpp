#include "platform/ui/control_rules.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(ControlRulesTest, ColourStepsStopAtTheChannelsLimits) {
  const struct {
    Rgb colour;
    int amount;
    Rgb lighter, darker;
  } cases[] = {
      {MakeRgb(250, 10, 10), 20, MakeRgb(250, 30, 30), MakeRgb(230, 10, 10)},
      {MakeRgb(235, 236, 0), 20, MakeRgb(255, 236, 20), MakeRgb(215, 216, 0)},
      {MakeRgb(19, 20, 21), 20, MakeRgb(39, 40, 41), MakeRgb(19, 0, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lighten(c.colour, c.amount), c.lighter);
    EXPECT_EQ(Darken(c.colour, c.amount), c.darker);
  }
  const BarColours bar = DeriveBarColours(MakeRgb(0xF5, 0x76, 0x00), MakeRgb(0, 0, 0), MakeRgb(160, 160, 160));
  EXPECT_EQ(bar.light3, MakeRgb(0xF5, 0x76 + 60, 60));  // red stays: 0xF5 + 20 passes 255
  EXPECT_EQ(bar.dark2, MakeRgb(0xF5 - 40, 0x76 - 40, 0));
  EXPECT_EQ(bar.shadowBlend, MakeRgb(80, 80, 80));
}

TEST(ControlRulesTest, TheBarFillsItsPositionsShareAndAllWhenStriped) {
  const struct {
    int length, low, high, position;
    bool striped;
    int filled;
  } cases[] = {
      {200, 0, 100, 0, false, 0},    {200, 0, 100, 100, false, 200}, {200, 0, 100, 50, false, 100},
      {200, 10, 20, 15, false, 100}, {200, 0, 100, 150, false, 200}, {200, 0, 100, -5, false, 0},
      {200, 0, 0, 0, false, 0},      {200, 0, 100, 0, true, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(FilledLength(c.length, c.low, c.high, c.position, c.striped), c.filled);
  EXPECT_EQ(NextStripeOffset(0), 1);
  EXPECT_EQ(NextStripeOffset(19), 0);
}

TEST(ControlRulesTest, FontStylesAddUpAndZeroClearsThem) {
  FontStyle style = ApplyFontStyle({}, 3);
  EXPECT_TRUE(style.heavy && style.italic && !style.underline);
  style = ApplyFontStyle(style, 4);
  EXPECT_TRUE(style.heavy && style.italic && style.underline);
  style = ApplyFontStyle(style, 0);
  EXPECT_FALSE(style.heavy || style.italic || style.underline || style.strikeOut || style.antialiased);
}

}  // namespace
}  // namespace platform::ui
