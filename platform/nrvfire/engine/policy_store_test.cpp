#include "platform/nrvfire/engine/policy_store.h"

#include <gtest/gtest.h>

#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::RuleId;

const GUID kOwnerA = {0xA, 0, 0, {0}};
const GUID kOwnerB = {0xB, 0, 0, {0}};
const GUID kPolicy1 = {0x1, 0, 0, {1}};
const GUID kPolicy2 = {0x2, 0, 0, {2}};
const GUID kPolicy3 = {0x3, 0, 0, {3}};

Rule MakeRule(int id, const wchar_t* name, FW_ACTION action, std::vector<TextCondition> applications = {}) {
  Rule rule;
  rule.id = RuleId(id);
  rule.name = name;
  rule.action = action;
  rule.applications = std::move(applications);
  return rule;
}

Policy MakePolicy(const GUID& id, std::vector<Rule> rules, std::uint32_t priority = 0) {
  Policy policy;
  policy.id = id;
  policy.priority = priority;
  policy.rules = std::move(rules);
  return policy;
}

std::string Decide(const PolicyStore& store, const wchar_t* image) {
  FlowFacts facts;
  facts.hasProcess = true;
  facts.imagePath = image;
  const PolicyVerdict verdict = store.Evaluate(facts);
  if (!verdict.matched) return "none";
  return platform::text::WideToUtf8(verdict.ruleName) + ":" + ActionName(verdict.action);
}

TEST(PolicyStore, FirstMatchingRuleDecidesInPolicyAndRuleOrder) {
  PolicyStore store;
  Rule disabled = MakeRule(4, L"disabled", FW_ACTION_ABSORB);
  disabled.enabled = false;
  ASSERT_EQ(store.Apply(kOwnerA, MakePolicy(kPolicy1, {MakeRule(1, L"firefox", FW_ACTION_ALLOW, {{L"**/firefox", false}}),
                                                       MakeRule(2, L"continue", FW_ACTION_CONTINUE),
                                                       disabled,
                                                       MakeRule(3, L"bin", FW_ACTION_CALL_PLUGIN, {{L"/usr/bin/*", false}})})),
            0);
  ASSERT_EQ(store.Apply(kOwnerB, MakePolicy(kPolicy2, {MakeRule(5, L"all", FW_ACTION_BLOCK_AND_RESET_CONNECTION)})), 0);
  ASSERT_EQ(store.Apply(kOwnerB, MakePolicy(kPolicy3, {MakeRule(6, L"curl", FW_ACTION_ABSORB, {{L"**/curl", false}})})),
            0);
  struct Case {
    const wchar_t* image;
    const char* decided;
  };
  for (const Case& c : {Case{L"/usr/lib/firefox/firefox", "firefox:FW_ACTION_ALLOW"},
                        Case{L"/usr/bin/wget", "bin:FW_ACTION_CALL_PLUGIN"},
                        Case{L"/usr/bin/curl", "bin:FW_ACTION_CALL_PLUGIN"},
                        Case{L"/opt/curl", "all:FW_ACTION_BLOCK_AND_RESET_CONNECTION"}}) {
    EXPECT_EQ(Decide(store, c.image), c.decided) << c.image;
  }
  EXPECT_EQ(store.List(FW_POLICY_TYPE_STREAM), (std::vector<GUID>{kPolicy1, kPolicy2, kPolicy3}));

  // A lower priority number goes first; equal numbers keep the order of
  // first application, also when a policy is applied again.
  Policy later = MakePolicy(kPolicy1, {MakeRule(1, L"firefox", FW_ACTION_ALLOW, {{L"**/firefox", false}})}, 5);
  ASSERT_EQ(store.Apply(kOwnerA, later), 0);
  EXPECT_EQ(store.List(FW_POLICY_TYPE_STREAM), (std::vector<GUID>{kPolicy2, kPolicy3, kPolicy1}));
  EXPECT_EQ(Decide(store, L"/usr/bin/curl"), "all:FW_ACTION_BLOCK_AND_RESET_CONNECTION");
  ASSERT_EQ(store.Apply(kOwnerA, MakePolicy(kPolicy1, later.rules, 0)), 0);
  EXPECT_EQ(store.List(FW_POLICY_TYPE_STREAM), (std::vector<GUID>{kPolicy1, kPolicy2, kPolicy3}));
}

TEST(PolicyStore, DefaultActionDecidesBeforeTheNextPolicyAndDisabledPoliciesAreSkipped) {
  PolicyStore store;
  Policy absorbing = MakePolicy(kPolicy1, {MakeRule(1, L"firefox", FW_ACTION_ALLOW, {{L"**/firefox", false}})});
  absorbing.defaultAction = FW_ACTION_ABSORB;
  ASSERT_EQ(store.Apply(kOwnerA, absorbing), 0);
  ASSERT_EQ(store.Apply(kOwnerA, MakePolicy(kPolicy2, {MakeRule(2, L"all", FW_ACTION_CALL_PLUGIN)})), 0);
  EXPECT_EQ(Decide(store, L"/usr/bin/curl"), ":FW_ACTION_ABSORB");
  absorbing.enabled = false;
  ASSERT_EQ(store.Apply(kOwnerA, absorbing), 0);
  EXPECT_EQ(Decide(store, L"/usr/lib/firefox/firefox"), "all:FW_ACTION_CALL_PLUGIN");
  ASSERT_EQ(store.Delete(kOwnerA, kPolicy2), 0);
  EXPECT_EQ(Decide(store, L"/usr/bin/curl"), "none");
}

TEST(PolicyStore, OwnersKeepTheirPoliciesToThemselves) {
  PolicyStore store;
  ASSERT_EQ(store.Apply(kOwnerA, MakePolicy(kPolicy1, {MakeRule(1, L"one", FW_ACTION_ALLOW)})), 0);
  EXPECT_EQ(store.Apply(kOwnerB, MakePolicy(kPolicy1, {})), FWSTATUS_ALREADY_EXISTS);
  EXPECT_EQ(store.Delete(kOwnerB, kPolicy1), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(store.UpdateRule(kOwnerB, kPolicy1, MakeRule(1, L"x", FW_ACTION_ABSORB)), FWSTATUS_NOT_FOUND);

  // An update replaces the rule of its id in place, or appends.
  ASSERT_EQ(store.UpdateRule(kOwnerA, kPolicy1, MakeRule(2, L"two", FW_ACTION_ABSORB)), 0);
  ASSERT_EQ(store.UpdateRule(kOwnerA, kPolicy1, MakeRule(1, L"one again", FW_ACTION_CALL_PLUGIN)), 0);
  const auto policy = store.Get(kPolicy1);
  ASSERT_EQ(policy->rules.size(), 2u);
  EXPECT_EQ(policy->rules[0].name, L"one again");
  EXPECT_EQ(policy->rules[1].name, L"two");
  // Matching sees each change at once.
  EXPECT_EQ(Decide(store, L"/usr/bin/curl"), "one again:FW_ACTION_CALL_PLUGIN");

  ASSERT_EQ(store.Apply(kOwnerB, MakePolicy(kPolicy2, {MakeRule(3, L"b", FW_ACTION_ABSORB)})), 0);
  EXPECT_EQ(store.DeleteAllOf(kOwnerA), std::vector<GUID>{kPolicy1});
  EXPECT_EQ(store.List(FW_POLICY_TYPE_STREAM), std::vector<GUID>{kPolicy2});
  EXPECT_EQ(store.Get(kPolicy1), nullptr);
  EXPECT_EQ(Decide(store, L"/usr/bin/curl"), "b:FW_ACTION_ABSORB");
}

}  // namespace
}  // namespace platform::nrvfire
