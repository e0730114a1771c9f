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

TEST(ProcTextTest, TracerAndStartTimeAreReadWhereTheKernelWritesThem) {
  EXPECT_EQ(ParseStatusTracer("Name:\tksd\nTracerPid:\t0\nUid:\t1\t1\t1\t1\n"), 0u);
  EXPECT_EQ(ParseStatusTracer("TracerPid:\t4711\n"), 4711u);
  EXPECT_FALSE(ParseStatusTracer("Name:\tksd\n"));
  EXPECT_FALSE(ParseStatusTracer("TracerPid:\tx\n"));

  // The start time is the 22nd field: 19 fields after the state.
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
  EXPECT_EQ(ParseStatStartTime("42 (ksd)" + fields), 987654321u);
  EXPECT_EQ(ParseStatStartTime("42 (a) (b) c)" + fields), 987654321u);
  EXPECT_FALSE(ParseStatStartTime("42 (ksd) S 1 2 3"));
  EXPECT_FALSE(ParseStatStartTime("42 ksd S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"));
}

TEST(ProcTextTest, MapsLinesNameTheirRangeTheirCodeAndTheirFile) {
  struct Case {
    const char* line;
    const char* range;
    bool executable;
    const char* name;
  } cases[] = {
      {"7f1c2a000000-7f1c2a022000 r-xp 00002000 fd:01 1234   /usr/lib/x86_64-linux-gnu/libc.so.6",
       "7f1c2a000000-7f1c2a022000", true, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"55d0-55d8 rw-p 00000000 00:00 0 ", "55d0-55d8", false, ""},
      {"7ffd-7fff r-xp 00000000 00:00 0                  [vdso]", "7ffd-7fff", true, "[vdso]"},
      {"1000-2000 r-xs 00000000 00:05 77 /home/kid/my lib.so (deleted)", "1000-2000", true,
       "/home/kid/my lib.so (deleted)"},
  };
  for (const Case& c : cases) {
    const auto line = ParseMapsLine(c.line);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(line->range, c.range);
    EXPECT_EQ(line->executable, c.executable) << c.line;
    EXPECT_EQ(line->name, c.name);
  }
  for (const char* bad : {"", "1000-2000", "1000-2000 r-x", "10002000 r-xp 0 00:00 0 /x", "1000-2000 r-xp 0 00:00"}) {
    EXPECT_FALSE(ParseMapsLine(bad)) << bad;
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
