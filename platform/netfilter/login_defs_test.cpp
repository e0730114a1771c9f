#include "platform/netfilter/login_defs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/testkit/test_root.h"

namespace platform::netfilter {
namespace {

TEST(LoginDefsTest, ReadsTheOrdinaryUidRange) {
  struct Case {
    const char* name;
    const char* text;
    UidRange expected;
  };
  const Case cases[] = {
      {"Debian's file", "# comment\nMAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", {1000, 60000}},
      {"other values", "UID_MIN 5000\nUID_MAX 6000\n", {5000, 6000}},
      {"hex and octal", "UID_MIN 0x3e8\nUID_MAX 0165140\n", {1000, 60000}},
      {"first definition wins", "UID_MIN 2000\nUID_MIN 3000\n", {2000, 60000}},
      {"commented out", "#UID_MIN 5\n  # UID_MAX 6\n", {1000, 60000}},
      {"trailing words and CR", "UID_MIN 1200 # ordinary\r\nUID_MAX 1300\r\n", {1200, 1300}},
      {"indented", "   UID_MIN   1100\n", {1100, 60000}},
      {"similar names", "SYS_UID_MIN 100\nUID_MINIMUM 7\n", {1000, 60000}},
      {"zero never admits root", "UID_MIN 0\nUID_MAX 500\n", {1000, 60000}},
      {"not a number", "UID_MIN lots\nUID_MAX 1x\n", {1000, 60000}},
      {"bad first definition hides a later one", "UID_MIN lots\nUID_MIN 1500\n", {1000, 60000}},
      {"too large", "UID_MAX 4294967296\n", {1000, 60000}},
      {"max below min", "UID_MIN 9000\nUID_MAX 8000\n", {1000, 60000}},
      {"min above default max", "UID_MIN 70000\n", {1000, 60000}},
      {"empty", "", {1000, 60000}},
      {"name without value", "UID_MIN\nUID_MAX", {1000, 60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLoginDefsUidRange(c.text), c.expected);
  }
}

TEST(LoginDefsTest, ReadsAFileAndFallsBackWithoutOne) {
  const auto dir = testkit::MakeTempDir("logindefs");
  std::ofstream(dir / "login.defs") << "UID_MIN 1500\nUID_MAX 1600\n";
  EXPECT_EQ(ReadLoginDefsUidRange(dir / "login.defs"), (UidRange{1500, 1600}));
  EXPECT_EQ(ReadLoginDefsUidRange(dir / "missing"), UidRange{});
}

}  // namespace
}  // namespace platform::netfilter
