#include "tests/answertable/answer_table.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

TEST(AnswerTableTest, FirstFittingRuleInOrderElseTheDefault) {
  AnswerTable table;
  table.rules = {
      {AnswerMatch::Exact, L"PX:getclientstate", L"exact"},
      {AnswerMatch::Prefix, L"PX:", L"prefix"},
      {AnswerMatch::Contains, L"http://bad.test/", L"contains"},
      RegexRule(L"[0-9]+\u00F0http://(a|b)\\.test/", L"regex"),
  };
  table.fallback.reply = L"default";
  struct Case {
    std::wstring body;
    std::wstring reply;
  } cases[] = {
      {L"PX:getclientstate", L"exact"},
      {L"PX:getclientstatex", L"prefix"},  // exact means the whole body
      {L"px:login", L"default"},           // case counts
      {L"7\u00F0http://bad.test/x", L"contains"},
      {L"PX:http://bad.test/", L"prefix"},  // the earlier rule wins
      {L"12\u00F0http://b.test/", L"regex"},
      {L"12\u00F0http://b.test/x", L"default"},  // a regex matches the whole body
      {L"", L"default"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(table.Choose(cases[i].body).reply, cases[i].reply) << "case " << i;
  }
}

}  // namespace
}  // namespace testkit
