#include "core/service/content/packet_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/content/monitor_requests.h"

namespace core::service {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct ExpectedRule {
  std::int32_t id;
  std::uint32_t offset;
  bool fixed;
  std::vector<std::uint8_t> pattern;
};

TEST(PacketRuleListTest, ReadsRulesAndDistrustsCountsAndLengths) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<ExpectedRule> rules;
  } cases[] = {
      {"fixed and floating", "2\n7 10 2 71 69\n-3 99 0 3 1 2 3",
       {{7, 10, true, {71, 69}}, {-3, 0, false, {1, 2, 3}}}},
      {"bytes keep their low 8 bits", "1 1 0 3 321 -1 255", {{1, 0, true, {65, 255, 255}}}},
      {"the reply's trailer ends the last number", "1 4 0 1 9!117~~!", {{4, 0, true, {9}}}},
      {"a floating rule whose length is still 0 has no pattern", "1 5 0 0 0", {{5, 0, false, {}}}},
      {"a count beyond the rules present", "5 1 0 1 7 2 0 1 8", {{1, 0, true, {7}}, {2, 0, true, {8}}}},
      {"a pattern cut short is dropped", "2 1 0 1 7 2 0 3 1 2", {{1, 0, true, {7}}}},
      {"a huge length with few bytes allocates nothing", "1 1 0 4294967295 1 2 3", {}},
      {"a length above 32 bits stops reading", "2 1 0 1 7 2 0 4294967296 1", {{1, 0, true, {7}}}},
      {"a negative offset stops reading", "2 1 0 1 7 2 -5 1 1", {{1, 0, true, {7}}}},
      {"a rule id beyond 32 bits stops reading", "1 2147483648 0 1 1", {}},
      {"text that is no number stops reading", "2 1 0 1 7 x 0 1 1", {{1, 0, true, {7}}}},
      {"a negative count holds nothing", "-1 1 0 1 7", {}},
      {"an empty answer", "", {}},
      {"a count too large for 64 bits", "99999999999999999999999 1 0 1 7", {}},
  };
  for (const auto& c : cases) {
    const PacketRuleList rules = ParsePacketRuleList(c.text);
    ASSERT_EQ(rules.size(), c.rules.size()) << c.what;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].ruleId, c.rules[i].id) << c.what;
      EXPECT_EQ(rules[i].offset, c.rules[i].offset) << c.what;
      EXPECT_EQ(rules[i].fixed, c.rules[i].fixed) << c.what;
      EXPECT_EQ(rules[i].pattern, c.rules[i].pattern) << c.what;
    }
  }
}

TEST(PacketRuleTest, MatchesOnlyWhereThePatternStandsInsideTheData) {
  const PacketRule fixedAt10{Bytes("ABCD"), 10, 1, true};
  const PacketRule floating{Bytes("XYZ"), 0, 2, false};
  const PacketRule empty{{}, 0, 3, false};
  const PacketRule farOffset{Bytes("A"), 0xFFFFFFFFu, 4, true};
  struct Case {
    const char* what;
    const PacketRule* rule;
    std::string data;
    bool matches;
  } cases[] = {
      {"fixed: data of 13 bytes is too short", &fixedAt10, "0123456789ABC", false},
      {"fixed: 14 bytes with the pattern at 10", &fixedAt10, "0123456789ABCD", true},
      {"fixed: the pattern elsewhere", &fixedAt10, "ABCD456789xxxx", false},
      {"floating: pattern ending on the last byte", &floating, "hello XYZ", true},
      {"floating: data equal to the pattern", &floating, "XYZ", true},
      {"floating: shorter data", &floating, "XY", false},
      {"floating: a near miss", &floating, "XYxXZ", false},
      {"no pattern never matches", &empty, "anything", false},
      {"no pattern, no data", &empty, "", false},
      {"an offset at the end of the 32-bit range does not wrap", &farOffset, "A", false},
  };
  for (const auto& c : cases) {
    const auto data = Bytes(c.data);
    EXPECT_EQ(c.rule->Matches(data), c.matches) << c.what;
  }
}

TEST(PacketRuleTest, FindMatchingRuleWalksTheListInOrder) {
  const PacketRuleList rules = ParsePacketRuleList("4  1 0 0 1 66  2 0 1 90  3 0 1 65  4 1 1 66");
  const auto data = Bytes("AB");
  EXPECT_EQ(FindMatchingRule(rules, data), 0u);     // floating "B"
  EXPECT_EQ(FindMatchingRule(rules, data, 1), 2u);  // fixed "A" at 0
  EXPECT_EQ(FindMatchingRule(rules, data, 3), 3u);  // fixed "B" at 1
  EXPECT_EQ(FindMatchingRule(rules, data, 4), 4u);
  EXPECT_EQ(FindMatchingRule({}, data), 0u);
}

TEST(MonitorRequestsTest, ReadsRequestsAsFarAsTheyArePresent) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<MonitorRequest> requests;
  } cases[] = {
      {"count 0", "0", {}},
      {"all three kinds", "3 0 1 0 0 0 MSN 1 2 0 0 0 2 0 0 0 0",
       {{0, 1, 0, 0, 0, L"MSN"}, {1, 2, 0, 0, 0, L""}, {2, 0, 0, 0, 0, L""}}},
      {"a watch entry", "1 0 2 5 -6 7 buddy@im.test", {{0, 2, 5, -6, 7, L"buddy@im.test"}}},
      {"the trailer is no part of the last text", "1 0 0 0 0 0 ICQ!42~~!", {{0, 0, 0, 0, 0, L"ICQ"}}},
      {"a count beyond the requests present", "9 2 0 0 0 0", {{2, 0, 0, 0, 0, L""}}},
      {"a request cut short is dropped", "2 2 0 0 0 0 1 1", {{2, 0, 0, 0, 0, L""}}},
      {"a watch request without its text is dropped", "1 0 0 0 0 0", {}},
      {"a field beyond 32 bits stops reading", "2 2 0 0 0 0 2 0 0 0 4294967296", {{2, 0, 0, 0, 0, L""}}},
      {"no number", "req", {}},
  };
  for (const auto& c : cases) {
    const auto requests = ParseMonitorRequests(c.text);
    ASSERT_EQ(requests.size(), c.requests.size()) << c.what;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& got = requests[i];
      const auto& want = c.requests[i];
      EXPECT_EQ(std::vector<std::int32_t>({got.kind, got.a, got.b, got.c, got.d}),
                std::vector<std::int32_t>({want.kind, want.a, want.b, want.c, want.d}))
          << c.what;
      EXPECT_EQ(got.text, want.text) << c.what;
    }
  }
}

TEST(WatchListTest, KeepsEntriesUpToItsBound) {
  WatchList list;
  for (std::size_t i = 0; i < WatchList::kMaxEntries; ++i) ASSERT_TRUE(list.Add({1, 2, 3, L"x"}));
  EXPECT_FALSE(list.Add({4, 5, 6, L"dropped"}));
  EXPECT_EQ(list.Size(), WatchList::kMaxEntries);
  EXPECT_EQ(list.Entries().back().text, L"x");
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_TRUE(list.Add({4, 5, 6, L"y"}));
}

}  // namespace
}  // namespace core::service
