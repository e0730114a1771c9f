#include "platform/process/proc_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::process {
namespace {

TEST(ProcTextTest, StatusIdsTakeEffectiveIdsAndGroups) {
  auto ids = ParseStatusIds("Name:\tbash\nUid:\t1000\t1001\t1002\t1003\nGid:\t50\t51\t52\t53\nGroups:\t4 24 27 \n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->realUid, 1000u);
  EXPECT_EQ(ids->effectiveUid, 1001u);
  EXPECT_EQ(ids->realGid, 50u);
  EXPECT_EQ(ids->effectiveGid, 51u);
  EXPECT_EQ(ids->groups, (std::vector<std::uint32_t>{4, 24, 27}));
}

TEST(ProcTextTest, StatusIdsRefuseIncompleteText) {
  const char* cases[] = {
      "",
      "Uid:\t1\t1\t1\t1\n",                                // no Gid
      "Uid:\t1\t1\t1\nGid:\t1\t1\t1\t1\n",                 // three uids
      "Uid:\t1\t-1\t1\t1\nGid:\t1\t1\t1\t1\n",             // not a number
      "Uid:\t1\t99999999999\t1\t1\nGid:\t1\t1\t1\t1\n",    // beyond 32 bits
      "XUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n",             // key not at a line's start
  };
  for (const char* text : cases) EXPECT_FALSE(ParseStatusIds(text)) << text;
}

TEST(ProcTextTest, UnreadableGroupsLeaveTheGroupsEmpty) {
  auto ids = ParseStatusIds("Uid:\t1\t2\t3\t4\nGid:\t5\t6\t7\t8\nGroups:\t4 x 27\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->effectiveUid, 2u);
  EXPECT_TRUE(ids->groups.empty());
}

TEST(ProcTextTest, StatFieldsSkipANameWithParenthesesAndSpaces) {
  struct Case {
    std::string text;
    char state;
    std::uint32_t session;
  } cases[] = {
      {"42 (bash) S 1 42 42 34816 ...", 'S', 42},
      {"7 (a) (b) Z 1 2 3 0", 'Z', 3},
      {"9 (x ) R 1 2 ) S 5 6 7", 'S', 7},  // the last ')' ends the name
      {"1 () S 0 1 1 0", 'S', 1},
  };
  for (const auto& c : cases) {
    auto fields = ParseStatFields(c.text);
    ASSERT_TRUE(fields) << c.text;
    EXPECT_EQ(fields->state, c.state) << c.text;
    EXPECT_EQ(fields->session, c.session) << c.text;
  }
  for (const char* bad : {"", "42 bash S 1 2 3", "42 (bash) SS 1 2 3", "42 (bash) S 1 2", "42 (bash) S 1 2 x"}) {
    EXPECT_FALSE(ParseStatFields(bad)) << bad;
  }
}

TEST(ProcTextTest, CommandNameIsTheFirstArgumentsLastComponent) {
  using namespace std::string_literals;
  EXPECT_EQ(CommandNameFromCmdline("/usr/bin/gnome-shell\0--mode\0"s), "gnome-shell");
  EXPECT_EQ(CommandNameFromCmdline("plasmashell\0"s), "plasmashell");
  EXPECT_EQ(CommandNameFromCmdline("/opt/app/\0x\0"s), "");
  EXPECT_EQ(CommandNameFromCmdline(""), "");
  EXPECT_EQ(CommandNameFromCmdline("\0second\0"s), "");
}

TEST(ProcTextTest, DecimalAllowsSurroundingSpaceOnly) {
  EXPECT_EQ(ParseDecimal("1234\n"), 1234u);
  EXPECT_EQ(ParseDecimal("  7 "), 7u);
  EXPECT_EQ(ParseDecimal("4294967295"), 4294967295u);
  for (const char* bad : {"", "\n", "12a", "-1", "+1", "4294967296", "1 2", "0x10"}) {
    EXPECT_FALSE(ParseDecimal(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::process
