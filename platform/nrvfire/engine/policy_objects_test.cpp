#include "platform/nrvfire/engine/policy_objects.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cwchar>

#include "platform/nrvfire/engine/testing/engine_test_support.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::EngineHarness;
using testing::RuleId;
using testing::V4;
using Verdict = FlowVerdict::Kind;

void Begin(IRuleBuilder* rules, int id, const wchar_t* name, FW_ACTION action) {
  ASSERT_EQ(rules->Reset(), 0);
  ASSERT_EQ(rules->CreateRule(RuleId(id)), 0);
  ASSERT_EQ(rules->SetName(name), 0);
  ASSERT_EQ(rules->SetRuleFlags(1, 0), 0);
  ASSERT_EQ(rules->SetAction(action, testing::kPlugin, 30), 0);
}

void Text(FWSTATUS (IRuleBuilder::*add)(const wchar_t*, std::uint32_t, std::uint32_t), IRuleBuilder* rules,
          const wchar_t* text) {
  ASSERT_EQ((rules->*add)(text, static_cast<std::uint32_t>(std::wcslen(text)), 0), 0);
}

// The core-service rule: every TCP program but those signed by the maker or
// an ignored signer goes to the plug-in.
void CoreServiceRule(IRuleBuilder* rules, const std::vector<const wchar_t*>& ignored) {
  Begin(rules, 4, L"BKWCoreService", FW_ACTION_CALL_PLUGIN);
  ASSERT_EQ(rules->AddSignerCondition(L"*Norvane*", 9, 1, 0), 0);
  for (const wchar_t* signer : ignored) {
    ASSERT_EQ(rules->AddSignerCondition(signer, static_cast<std::uint32_t>(std::wcslen(signer)), 1, 0), 0);
  }
  ASSERT_EQ(rules->AddProtocolCondition(41, 1), 0);
  ASSERT_EQ(rules->AddDirectionCondition(2, 0), 0);
  ASSERT_EQ(rules->AddDirectionCondition(1, 0), 0);
  ASSERT_EQ(rules->AddProtocolCondition(6, 0), 0);
}

// The four rules, built the way the core's registration builds them.
void CoreRules(IRuleBuilder* rules, IPolicyBuilder* policy) {
  ASSERT_EQ(policy->SetPolicyState(1, 0), 0);
  ASSERT_EQ(policy->SetPolicyPriority(0), 0);
  ASSERT_EQ(policy->SetPolicyDefaultAction(FW_ACTION_INVALID, 0), 0);

  Begin(rules, 1, L"Exclude SVCHOST", FW_ACTION_ALLOW);
  Text(&IRuleBuilder::AddApplicationCondition, rules, L"**\\Windows\\System32\\SVCHOST.EXE");
  Text(&IRuleBuilder::AddApplicationCondition, rules, L"**\\Windows\\SysWOW64\\SVCHOST.EXE");
  for (const std::uint16_t port : {53, 5353, 5355, 1900}) ASSERT_EQ(rules->AddPortCondition(2, htons(port), 0), 0);
  ASSERT_EQ(policy->AddRule(rules), 0);

  Begin(rules, 2, L"Exclude SMB over NetBIOS", FW_ACTION_ALLOW);
  Text(&IRuleBuilder::AddApplicationCondition, rules, L"SYSTEM");
  for (const std::uint16_t port : {137, 138, 139, 445}) ASSERT_EQ(rules->AddPortCondition(2, htons(port), 0), 0);
  ASSERT_EQ(policy->AddRule(rules), 0);

  Begin(rules, 3, L"UserSID Ignore", FW_ACTION_ALLOW);
  for (const wchar_t* sid : {L"S-1-5-18", L"S-1-5-20", L"S-1-5-19"}) {
    Text(&IRuleBuilder::AddUserSidCondition, rules, sid);
  }
  ASSERT_EQ(policy->AddRule(rules), 0);

  CoreServiceRule(rules, {});
  ASSERT_EQ(policy->AddRule(rules), 0);
}

class CoreRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.processes->Add(ProcessFacts{10, L"/usr/sbin/ntpd", 0});
    h.processes->Add(ProcessFacts{11, L"/opt/norvane/updater", 1000}, L"Norvane Security Ltd");
    h.processes->Add(ProcessFacts{12, L"/opt/acme/browser", 1000}, L"Acme Browsers Inc");
    h.Start(CoreRules);
  }

  // Whether a connection of `pid` to `port` is put to the plug-in.
  bool Inspected(std::uint32_t pid, std::uint16_t port = 443) {
    const int before = h.stub.Calls(StubCallback::kConnectOutbound);
    SimConnect plan;
    plan.processId = pid;
    plan.remoteAddress = V4(10, 0, 0, 1);
    plan.remotePort = port;
    const std::size_t c = h.sim.Connect(plan);
    EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kConnect);
    h.sim.Close(c);
    return h.stub.Calls(StubCallback::kConnectOutbound) > before;
  }

  EngineHarness h;
};

TEST_F(CoreRulesTest, ThePlugInSeesUserProgramsButNotTheSystemOrTheMaker) {
  EXPECT_TRUE(Inspected(1234));  // an unsigned browser of uid 1000
  EXPECT_FALSE(Inspected(10));   // root
  EXPECT_FALSE(Inspected(0, 445));  // no process: the system itself
  EXPECT_TRUE(Inspected(0, 443));   // no process, no user known, no exclusion holds
  EXPECT_FALSE(Inspected(11));  // signed by the maker
  EXPECT_TRUE(Inspected(12));
}

TEST_F(CoreRulesTest, AnUpdatedCoreRuleIgnoresTheAddedSignersToo) {
  IRuleBuilder* rules = nullptr;
  ASSERT_EQ(h.manager->GetRuleBuilder(&rules), 0);
  CoreServiceRule(rules, {L"*Acme*"});
  ASSERT_EQ(h.manager->UpdatePolicyRule(testing::kPolicy, rules), 0);
  rules->Release();
  EXPECT_FALSE(Inspected(12));
  EXPECT_TRUE(Inspected(1234));

  // The stored policy still lists its rules in order, the updated one last.
  IPolicyList* list = nullptr;
  ASSERT_EQ(h.manager->GetExistingPolicyList(FW_POLICY_TYPE_STREAM, &list), 0);
  ASSERT_EQ(list->GetCount(), 1u);
  GUID id{};
  ASSERT_EQ(list->GetPolicyId(0, &id), 0);
  EXPECT_EQ(list->GetPolicyId(1, &id), FWSTATUS_NOT_FOUND);
  list->Release();
  IPolicy* policy = nullptr;
  ASSERT_EQ(h.manager->GetExistingPolicy(id, &policy), 0);
  ASSERT_EQ(policy->GetRuleCount(), 4u);
  EXPECT_EQ(policy->GetRuleName(0), L"Exclude SVCHOST");
  EXPECT_EQ(policy->GetRuleName(3), L"BKWCoreService");
  EXPECT_EQ(policy->GetRuleAction(3), FW_ACTION_CALL_PLUGIN);
  EXPECT_EQ(policy->GetRuleName(4), L"");
  policy->Release();
}

TEST(PolicyObjects, BuildersRefuseWhatTheyCannotHold) {
  EngineHarness h;
  h.Start();
  IRuleBuilder* rules = nullptr;
  IPolicyBuilder* policy = nullptr;
  ASSERT_EQ(h.manager->GetRuleBuilder(&rules), 0);
  ASSERT_EQ(h.manager->CreatePolicyBuilder(&policy), 0);
  const FW_ADDRESS v4 = V4(10, 0, 0, 0);

  // Without a rule in making.
  EXPECT_EQ(rules->SetName(L"x"), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(rules->AddProtocolCondition(6, 0), FWSTATUS_INVALID_STATE);
  EXPECT_EQ(policy->AddRule(rules), FWSTATUS_INVALID_STATE);

  ASSERT_EQ(rules->CreateRule(RuleId(1)), 0);
  struct Case {
    const char* call;
    FWSTATUS status;
  };
  const Case cases[] = {
      {"SetName(null)", rules->SetName(nullptr)},
      {"SetRuleFlags(1, 1)", rules->SetRuleFlags(1, 1)},
      {"SetAction(JUMP)", rules->SetAction(FW_ACTION_JUMP, GUID{}, 0)},
      {"SetAction(REDIRECT)", rules->SetAction(FW_ACTION_REDIRECT, GUID{}, 0)},
      {"SetAction(INVALID)", rules->SetAction(FW_ACTION_INVALID, GUID{}, 0)},
      {"application null with length", rules->AddApplicationCondition(nullptr, 3, 0)},
      {"application too long", rules->AddApplicationCondition(L"x", IRuleBuilder::kMaxTextChars + 1, 0)},
      {"unknown flag", rules->AddUserSidCondition(L"S-1-5-18", 8, 2)},
      {"signer reserved", rules->AddSignerCondition(L"*", 1, 1, 1)},
      {"direction 3", rules->AddDirectionCondition(3, 0)},
      {"port kind 3", rules->AddPortCondition(3, htons(80), 0)},
      {"prefix 33", rules->AddAddressCondition(v4, 33, 0)},
      {"address of no version", rules->AddAddressCondition(FW_ADDRESS{}, 0, 0)},
      {"policy type 3", policy->SetPolicyId(testing::kPolicy, 3)},
      {"policy state reserved", policy->SetPolicyState(1, 1)},
      {"default CALL_PLUGIN", policy->SetPolicyDefaultAction(FW_ACTION_CALL_PLUGIN, 0)},
      {"apply without an id", h.manager->ApplyPolicyBuilder(policy)},
      {"apply nothing", h.manager->ApplyPolicyBuilder(nullptr)},
      {"update nothing", h.manager->UpdatePolicyRule(testing::kPolicy, nullptr)},
  };
  const FWSTATUS expected[] = {
      FWSTATUS_INVALID_PARAMETER, FWSTATUS_NOT_SUPPORTED,     FWSTATUS_NOT_SUPPORTED,     FWSTATUS_NOT_SUPPORTED,
      FWSTATUS_NOT_SUPPORTED,     FWSTATUS_INVALID_PARAMETER, FWSTATUS_INVALID_PARAMETER, FWSTATUS_NOT_SUPPORTED,
      FWSTATUS_NOT_SUPPORTED,     FWSTATUS_INVALID_PARAMETER, FWSTATUS_INVALID_PARAMETER, FWSTATUS_INVALID_PARAMETER,
      FWSTATUS_INVALID_PARAMETER, FWSTATUS_NOT_SUPPORTED,     FWSTATUS_NOT_SUPPORTED,     FWSTATUS_NOT_SUPPORTED,
      FWSTATUS_INVALID_STATE,     FWSTATUS_INVALID_PARAMETER, FWSTATUS_INVALID_PARAMETER,
  };
  static_assert(std::size(expected) == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].status, expected[i]) << cases[i].call;

  // A rule id once per policy; the rule was taken as it stood.
  ASSERT_EQ(policy->AddRule(rules), 0);
  EXPECT_EQ(policy->AddRule(rules), FWSTATUS_ALREADY_EXISTS);
  // Another point product cannot take over this one's policy id.
  ASSERT_EQ(policy->SetPolicyId(testing::kPolicy, FW_POLICY_TYPE_STREAM), 0);
  IPyrolithControl* other = nullptr;
  ASSERT_EQ(h.factory->RegisterPointProduct(&other, testing::kProductClass, RuleId(77)), 0);
  IPolicyManager* otherManager = nullptr;
  ASSERT_EQ(other->GetPolicyManager(&otherManager, IID_IPolicyManager), 0);
  EXPECT_EQ(otherManager->ApplyPolicyBuilder(policy), FWSTATUS_ALREADY_EXISTS);
  EXPECT_EQ(otherManager->DeletePolicy(testing::kPolicy), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(h.manager->ApplyPolicyBuilder(policy), 0);
  otherManager->Release();
  ASSERT_EQ(other->UnregisterById(RuleId(77)), 0);
  other->Release();
  rules->Release();
  policy->Release();
}

}  // namespace
}  // namespace platform::nrvfire
