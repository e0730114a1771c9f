// The core's point-product registration and policy, against an in-process
// engine that records every call.
#include "core/service/plugin/pyrolith_registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/service/plugin/testing/fake_engine_test_support.h"
#include "core/service/plugin/testing/plugin_test_support.h"
#include "core/service/plugin/pyrolith_ids.h"
#include "core/service/plugin/pyrolith_plugin.h"
#include "core/service/streams/stream_callbacks.h"

namespace {

using namespace core::service;
using plugin_test::FakeEngine;
using plugin_test::Id;
using Lines = std::vector<std::string>;

class RegistrationTest : public plugin_test::PluginTest {
 protected:
  std::shared_ptr<FakeEngine> m_engine = std::make_shared<FakeEngine>();
};

const std::string kPlugin = Id(kStreamInspectorPluginId);

TEST_F(RegistrationTest, PreparesThePolicyAndBuildsTheFourRulesInOrder) {
  {
    CPyrolithRegistration registration(m_engine->Source());
    ASSERT_EQ(registration.RegisterPointProduct(), 0);
    ASSERT_TRUE(registration.CreateRules());

    EXPECT_EQ(m_engine->Between("RegisterPointProduct", "SetPolicyDefaultAction"),
              (Lines{"RegisterPointProduct " + Id(kPointProductClassId) + " " + Id(kPointProductId),
                     "GetPolicyManager", "CreatePolicyBuilder", "SetPolicyId " + Id(kCorePolicyId) + " 4",
                     "SetPolicyState 1 0", "SetPolicyPriority 0", "SetPolicyDefaultAction 0 0"}));
    EXPECT_EQ(m_engine->Between("GetRuleBuilder", "ApplyPolicyBuilder"),
              (Lines{"GetRuleBuilder",
                     "Reset", "CreateRule " + Id(kSvchostRuleId), "SetName Exclude SVCHOST", "SetRuleFlags 1 0",
                     "SetAction 1 " + kPlugin + " 30",
                     "Application **\\Windows\\System32\\SVCHOST.EXE 0",
                     "Application **\\Windows\\SysWOW64\\SVCHOST.EXE 0",
                     "Port 2 53 0", "Port 2 5353 0", "Port 2 5355 0", "Port 2 1900 0",
                     "AddRule " + Id(kSvchostRuleId),
                     "Reset", "CreateRule " + Id(kNetBiosRuleId), "SetName Exclude SMB over NetBIOS",
                     "SetRuleFlags 1 0", "SetAction 1 " + kPlugin + " 30",
                     "Application SYSTEM 0", "Port 2 137 0", "Port 2 138 0", "Port 2 139 0", "Port 2 445 0",
                     "AddRule " + Id(kNetBiosRuleId),
                     "Reset", "CreateRule " + Id(kUserSidRuleId), "SetName UserSID Ignore", "SetRuleFlags 1 0",
                     "SetAction 1 " + kPlugin + " 30",
                     "UserSid S-1-5-18 0", "UserSid S-1-5-20 0", "UserSid S-1-5-19 0",
                     "AddRule " + Id(kUserSidRuleId),
                     "Reset", "CreateRule " + Id(kCoreServiceRuleId), "SetName BKWCoreService", "SetRuleFlags 1 0",
                     "SetAction 10 " + kPlugin + " 30",
                     "Signer *Norvane* 1 0", "Protocol 41 1", "Direction 2 0", "Direction 1 0", "Protocol 6 0",
                     "AddRule " + Id(kCoreServiceRuleId),
                     "ApplyPolicyBuilder"}));
    // The stored rules are dumped before and after.
    EXPECT_EQ(m_engine->Count("GetExistingPolicyList 4"), 2u);
  }
  EXPECT_EQ(m_engine->LiveObjects(), 0);
}

// The dump of the stored rules, made at every start, is the plug-in's own
// workings: it goes to the debug log, and nothing of it to standard output
// (the service's journal).
TEST_F(RegistrationTest, TheRulesDumpGoesToTheDebugLogNotTheJournal) {
  ::testing::internal::CaptureStdout();
  {
    CPyrolithRegistration registration(m_engine->Source());
    ASSERT_EQ(registration.RegisterPointProduct(), 0);
    ASSERT_TRUE(registration.CreateRules());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The fake engine lists no stored policy, before the rules and after.
  EXPECT_TRUE(LogHasInOrder({"Dumping Pyrolith Rules:", "There are no FW_POLICY_TYPE_STREAM policies.",
                             "====================================", "Dumping Pyrolith Rules:",
                             "There are no FW_POLICY_TYPE_STREAM policies.", "===================================="}));
}

TEST_F(RegistrationTest, IgnoredSignersFollowTheMakersPatternInTheOrderAdded) {
  CPyrolithRegistration registration(m_engine->Source());
  registration.AddIgnoredSigner(L"Early Signer");  // before the rules: kept for them
  ASSERT_EQ(registration.RegisterPointProduct(), 0);
  ASSERT_TRUE(registration.CreateRules());
  registration.AddIgnoredSigner(L"Signer A");
  registration.AddIgnoredSigner(L"Signer B, Ltd.");

  EXPECT_EQ(m_engine->Count("UpdatePolicyRule " + Id(kCorePolicyId) + " " + Id(kCoreServiceRuleId)), 2u);
  EXPECT_EQ(m_engine->StoredRule(kCoreServiceRuleId),
            (Lines{"SetName BKWCoreService", "SetRuleFlags 1 0", "SetAction 10 " + kPlugin + " 30",
                   "Signer *Norvane* 1 0", "Signer Early Signer 1 0", "Signer Signer A 1 0",
                   "Signer Signer B, Ltd. 1 0", "Protocol 41 1", "Direction 2 0", "Direction 1 0", "Protocol 6 0"}));
  EXPECT_EQ(registration.IgnoredSigners(), (std::vector<std::wstring>{L"Early Signer", L"Signer A", L"Signer B, Ltd."}));
}

TEST_F(RegistrationTest, SignerWithoutRulesIsOnlyStored) {
  CPyrolithRegistration registration(m_engine->Source());
  registration.AddIgnoredSigner(L"Signer A");
  EXPECT_EQ(registration.IgnoredSigners(), std::vector<std::wstring>{L"Signer A"});
  EXPECT_TRUE(LogHas("Can't add CoreService rules. No rule builder!"));

  // Once the point product is gone the stored policy can no longer be
  // changed; the name is still kept.
  ASSERT_EQ(registration.RegisterPointProduct(), 0);
  ASSERT_TRUE(registration.CreateRules());
  EXPECT_EQ(registration.UnregisterPointProduct(), 0);
  registration.AddIgnoredSigner(L"Signer B");
  EXPECT_EQ(m_engine->Count("UpdatePolicyRule"), 0u);
  EXPECT_EQ(registration.IgnoredSigners().size(), 2u);
}

TEST_F(RegistrationTest, UnregisteringDeletesThePolicyThenEndsThePointProduct) {
  CPyrolithRegistration registration(m_engine->Source());
  ASSERT_EQ(registration.RegisterPointProduct(), 0);
  ASSERT_TRUE(registration.CreateRules());
  EXPECT_EQ(registration.UnregisterPointProduct(), 0);
  EXPECT_EQ(m_engine->Between("DeletePolicy", "UnregisterById"),
            (Lines{"DeletePolicy " + Id(kCorePolicyId), "UnregisterById " + Id(kPointProductId)}));
  EXPECT_EQ(registration.Control(), nullptr);
  EXPECT_TRUE(LogHasInOrder({"PolicyManager Released", "Control Released"}));
  // Nothing registered any more: a second call undoes nothing.
  EXPECT_EQ(registration.UnregisterPointProduct(), 0);
  EXPECT_EQ(m_engine->Count("UnregisterById"), 1u);
}

// Each failing step logs and the registration goes on with the next; every
// object the engine handed out is released by the stop.
TEST_F(RegistrationTest, EveryFailingStepIsLoggedAndTheRestStillRuns) {
  struct Case {
    const char* name;
    void (*fault)(plugin_test::FakeFaults&);
    Lines logged;       // in this order
    Lines calls;        // made anyway
    Lines notCalled;    // never made
  };
  const Case cases[] = {
      {"factory missing", [](auto& f) { f.load = ERROR_FILE_NOT_FOUND; },
       {"Error from PyrolithRegisterPointProductCreate.. 00000002", "Failed to register as a point product",
        "Failed to register user mode plugin", "Not initialized - Rule building deferred"},
       {},
       {"RegisterPointProduct", "RegisterUserModePlugin", "GetRuleBuilder"}},
      {"point product refused", [](auto& f) { f.registerPointProduct = NrvFire::FWSTATUS_ALREADY_EXISTS; },
       {"Error from PyrolithRegisterPointProduct. 800700b7", "Failed to register as a point product",
        "Failed to register user mode plugin", "Not initialized - Rule building deferred"},
       {"RegisterPointProduct"},
       {"GetPolicyManager", "RegisterUserModePlugin"}},
      {"no policy manager", [](auto& f) { f.getPolicyManager = NrvFire::FWSTATUS_NOT_SUPPORTED; },
       {"Error retrieving policy manager API", "Not initialized - Rule building deferred"},
       {"RegisterUserModePlugin", "UnregisterById " + Id(kStreamInspectorPluginId),
        "UnregisterById " + Id(kPointProductId)},
       {"CreatePolicyBuilder", "GetRuleBuilder"}},
      {"no policy builder", [](auto& f) { f.createPolicyBuilder = NrvFire::FWSTATUS_OUT_OF_MEMORY; },
       {"Failed to create policy builder", "Not initialized - Rule building deferred"},
       {"RegisterUserModePlugin", "DeletePolicy"},
       {"GetRuleBuilder", "ApplyPolicyBuilder"}},
      {"no rule builder", [](auto& f) { f.getRuleBuilder = NrvFire::FWSTATUS_FAILURE; },
       {"Error retrieving rule builder API", "Failed to create the firewall rules"},
       {"RegisterUserModePlugin", "GetRuleBuilder"},
       {"CreateRule", "ApplyPolicyBuilder"}},
      {"plug-in refused", [](auto& f) { f.registerPlugin = NrvFire::FWSTATUS_ALREADY_EXISTS; },
       {"Error calling RegisterUserModePlugin: 800700b7", "Failed to register user mode plugin"},
       {"ApplyPolicyBuilder"},
       {}},
      {"policy refused", [](auto& f) { f.applyPolicyBuilder = NrvFire::FWSTATUS_ALREADY_EXISTS; },
       {"Failed to get add builder to policy", "Failed to create the firewall rules"},
       {"ApplyPolicyBuilder"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto engine = std::make_shared<FakeEngine>();
    c.fault(engine->faults);
    ASSERT_TRUE(CPyrolithPlugin::Start(engine->Source()));
    auto plugin = CPyrolithPlugin::GetInstance();
    ASSERT_NE(plugin, nullptr);
    plugin->SignalAndWait();  // the registration was asked for first, so it has run
    EXPECT_FALSE(plugin->IsRegistered());
    plugin.reset();
    EXPECT_TRUE(CPyrolithPlugin::Stop());

    EXPECT_TRUE(LogHasInOrder(c.logged));
    for (const auto& call : c.calls) EXPECT_GE(engine->Count(call), 1u) << call;
    for (const auto& call : c.notCalled) EXPECT_EQ(engine->Count(call), 0u) << call;
    EXPECT_EQ(engine->LiveObjects(), 0);
  }
}

TEST_F(RegistrationTest, OneRuleThatCannotBeCreatedLeavesTheOthers) {
  m_engine->faults.failRule = kNetBiosRuleId;
  CPyrolithRegistration registration(m_engine->Source());
  ASSERT_EQ(registration.RegisterPointProduct(), 0);
  EXPECT_TRUE(registration.CreateRules());
  EXPECT_TRUE(LogHas("Failed to create rule 'exclude SMB over NetBIOS'. ffffffff"));
  EXPECT_EQ(m_engine->Count("AddRule"), 3u);
  EXPECT_EQ(m_engine->Count("AddRule " + Id(kNetBiosRuleId)), 0u);
  EXPECT_EQ(m_engine->Count("ApplyPolicyBuilder"), 1u);
}

}  // namespace
