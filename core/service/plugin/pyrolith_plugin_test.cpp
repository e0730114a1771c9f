// The plug-in's life in the service: start, registration on its worker,
// stop, and how the rest of the core reaches it meanwhile.
#include "core/service/plugin/pyrolith_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/my_client_interface.h"
#include "core/service/connection/net_action.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/plugin/testing/fake_engine_test_support.h"
#include "core/service/plugin/testing/plugin_test_support.h"
#include "core/service/plugin/pyrolith_ids.h"
#include "platform/nrvfire/fw_guid.h"
#include "platform/nrvfire/fw_ids.h"

namespace {

using namespace core::service;
using plugin_test::FakeEngine;
using plugin_test::Id;
using plugin_test::InstalledEngine;

class PyrolithPluginTest : public plugin_test::PluginTest {
 protected:
  // Starts on the fake engine and waits until the worker has registered.
  std::shared_ptr<CPyrolithPlugin> StartOnFake() {
    EXPECT_TRUE(CPyrolithPlugin::Start(m_engine->Source()));
    auto plugin = CPyrolithPlugin::GetInstance();
    if (plugin) plugin->SignalAndWait();
    return plugin;
  }

  static ConnectionRecordPtr AddRecord(CPyrolithPlugin& plugin, std::uint64_t id, const std::wstring& sid) {
    return plugin.Inspector().Connections().AddRecord(id, sid, L"192.0.2.1", 80, L"/usr/bin/browser", 42, false,
                                                      nullptr);
  }

  std::shared_ptr<FakeEngine> m_engine = std::make_shared<FakeEngine>();
};

TEST_F(PyrolithPluginTest, StopWithoutPlugInDoesNothing) {
  EXPECT_FALSE(CPyrolithPlugin::Stop());
  EXPECT_EQ(CPyrolithPlugin::GetInstance(), nullptr);
  EXPECT_TRUE(LogHas("CPyrolithPlugin::Stop()"));
  EXPECT_FALSE(LogHas("CPyrolithPlugin::Unregister()"));
}

TEST_F(PyrolithPluginTest, RegistersWithTheInstalledEngineAndUndoesItInOrder) {
  InstalledEngine installed;
  ASSERT_TRUE(CPyrolithPlugin::Start());
  auto plugin = CPyrolithPlugin::GetInstance();
  ASSERT_NE(plugin, nullptr);
  plugin->SignalAndWait();
  ASSERT_TRUE(plugin->IsRegistered()) << LogText();
  plugin->IgnoreAppWithCertificateName(L"Example Signer");

  // The stored policy as the engine reads it back.
  NrvFire::IPolicyManager* manager = nullptr;
  ASSERT_EQ(plugin->Registration().Control()->GetPolicyManager(&manager, NrvFire::IID_IPolicyManager), 0);
  NrvFire::IPolicy* policy = nullptr;
  ASSERT_EQ(manager->GetExistingPolicy(kCorePolicyId, &policy), 0);
  const struct {
    const wchar_t* name;
    GUID id;
    NrvFire::FW_ACTION action;
  } rules[] = {{L"Exclude SVCHOST", kSvchostRuleId, NrvFire::FW_ACTION_ALLOW},
               {L"Exclude SMB over NetBIOS", kNetBiosRuleId, NrvFire::FW_ACTION_ALLOW},
               {L"UserSID Ignore", kUserSidRuleId, NrvFire::FW_ACTION_ALLOW},
               {L"BKWCoreService", kCoreServiceRuleId, NrvFire::FW_ACTION_CALL_PLUGIN}};
  ASSERT_EQ(policy->GetRuleCount(), 4u);  // the signer's update replaced its rule in place
  for (std::uint32_t i = 0; i < 4; ++i) {
    GUID id{};
    EXPECT_EQ(policy->GetRuleName(i), rules[i].name);
    EXPECT_TRUE(policy->GetRuleId(i, &id) && id == rules[i].id) << i;
    EXPECT_EQ(policy->GetRuleAction(i), rules[i].action);
  }
  policy->Release();
  manager->Release();

  const std::size_t mark = InstalledEngine::Journal().size();
  plugin.reset();
  ASSERT_TRUE(CPyrolithPlugin::Stop());
  EXPECT_EQ(CPyrolithPlugin::GetInstance(), nullptr);

  const std::string journal = InstalledEngine::Journal();
  EXPECT_NE(journal.find("register-point-product id=" + Id(kPointProductId)), std::string::npos);
  EXPECT_NE(journal.find("register-plugin id=" + Id(kStreamInspectorPluginId)), std::string::npos);
  EXPECT_NE(journal.find("policy-update id=" + Id(kCorePolicyId) + " rule=" + Id(kCoreServiceRuleId)),
            std::string::npos);
  const std::size_t plugin_gone = journal.find("unregister id=" + Id(kStreamInspectorPluginId) + " plugin", mark);
  const std::size_t policy_gone = journal.find("policy-delete id=" + Id(kCorePolicyId), mark);
  const std::size_t product_gone = journal.find("unregister id=" + Id(kPointProductId) + " point-product", mark);
  ASSERT_NE(plugin_gone, std::string::npos) << journal.substr(mark);
  ASSERT_NE(policy_gone, std::string::npos) << journal.substr(mark);
  ASSERT_NE(product_gone, std::string::npos) << journal.substr(mark);
  EXPECT_LT(plugin_gone, policy_gone);
  EXPECT_LT(policy_gone, product_gone);
  EXPECT_TRUE(LogHasInOrder({"CPyrolithPlugin::Stop()", "CPyrolithPlugin::Unregister()",
                             "CPyrolithPlugin::UnregisterWithPyrolith()", "PolicyManager Released",
                             "Control Released", "Stream Inspector Terminated."}));
}

// Only the engine's "cannot intercept" refusal tells the service that this
// core filters nothing; an engine that is absent or fails otherwise leaves
// the core running as before.
TEST_F(PyrolithPluginTest, OnlyARefusalToInterceptReachesTheRefusedHandler) {
  struct Case {
    const char* name;
    NrvFire::FWSTATUS registerPointProduct;
    bool refused;
  };
  for (const Case& c : {Case{"cannot intercept", NrvFire::FWSTATUS_INVALID_STATE, true},
                        Case{"other failure", NrvFire::FWSTATUS_FAILURE, false}, Case{"registered", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<FakeEngine>();
    engine->faults.registerPointProduct = c.registerPointProduct;
    std::vector<std::int32_t> reported;
    CPyrolithPlugin::SetRefusedHandler([&](std::int32_t result) { reported.push_back(result); });
    ASSERT_TRUE(CPyrolithPlugin::Start(engine->Source()));
    if (auto plugin = CPyrolithPlugin::GetInstance()) plugin->SignalAndWait();
    ASSERT_TRUE(CPyrolithPlugin::Stop());
    CPyrolithPlugin::SetRefusedHandler(nullptr);
    const std::vector<std::int32_t> expected =
        c.refused ? std::vector<std::int32_t>{NrvFire::FWSTATUS_INVALID_STATE} : std::vector<std::int32_t>{};
    EXPECT_EQ(reported, expected);
  }
}

TEST_F(PyrolithPluginTest, StopEndsTheWorkerOnlyAfterTheEngineIsUndone) {
  auto plugin = StartOnFake();
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(plugin->IsRegistered());
  plugin.reset();
  ASSERT_TRUE(CPyrolithPlugin::Stop());
  EXPECT_EQ(m_engine->Between("UnregisterById", "UnregisterById " + Id(kPointProductId)),
            (std::vector<std::string>{"UnregisterById " + Id(kStreamInspectorPluginId),
                                      "DeletePolicy " + Id(kCorePolicyId),
                                      "UnregisterById " + Id(kPointProductId)}));
  EXPECT_EQ(m_engine->LiveObjects(), 0);
}

TEST_F(PyrolithPluginTest, RunsWithoutTheEngineWhenTheLibraryIsMissing) {
  InstalledEngine::InstallNothing();
  ASSERT_TRUE(CPyrolithPlugin::Start());
  auto plugin = CPyrolithPlugin::GetInstance();
  ASSERT_NE(plugin, nullptr);
  plugin->SignalAndWait();
  EXPECT_FALSE(plugin->IsRegistered());
  EXPECT_TRUE(LogHasInOrder({"Error from PyrolithRegisterPointProductCreate.", "Failed to register as a point product",
                             "Failed to register user mode plugin", "Not initialized - Rule building deferred"}));
  plugin->IgnoreAppWithCertificateName(L"Signer A");  // no rules: stored only
  EXPECT_TRUE(LogHas("Can't add CoreService rules. No rule builder!"));
  plugin.reset();
  EXPECT_TRUE(CPyrolithPlugin::Stop());
  EXPECT_FALSE(CPyrolithPlugin::Stop());
}

TEST_F(PyrolithPluginTest, ASecondStartKeepsTheRunningPlugIn) {
  auto first = StartOnFake();
  auto other = std::make_shared<FakeEngine>();
  EXPECT_TRUE(CPyrolithPlugin::Start(other->Source()));
  EXPECT_EQ(CPyrolithPlugin::GetInstance(), first);
  EXPECT_EQ(other->Count("Load"), 0u);
  first.reset();
  EXPECT_TRUE(CPyrolithPlugin::Stop());
  EXPECT_EQ(m_engine->Count("RegisterPointProduct"), 1u);
}

// Start does not wait for the worker, so a stop often comes while the
// registration is still pending or running; neither may be lost.
TEST_F(PyrolithPluginTest, StartAndStopInQuickSuccessionNeverHang) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(CPyrolithPlugin::Start(m_engine->Source()));
    ASSERT_TRUE(CPyrolithPlugin::Stop());
  }
  EXPECT_EQ(m_engine->LiveObjects(), 0);
  // Whatever was registered was unregistered.
  EXPECT_EQ(m_engine->Count("RegisterPointProduct"), m_engine->Count("UnregisterById " + Id(kPointProductId)));
}

TEST_F(PyrolithPluginTest, StartAndStopWithTheInstalledEngineNeverHang) {
  InstalledEngine installed;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(CPyrolithPlugin::Start());
    ASSERT_TRUE(CPyrolithPlugin::Stop());
  }
}

// Commands of the request pipe hold the plug-in while they run; a stop at
// the same time must not pull it away under them.
TEST_F(PyrolithPluginTest, CommandsDuringStopsUseALivePlugIn) {
  std::atomic<bool> done{false};
  std::thread pipe([&done] {
    CPyrolithPlugin* last = nullptr;
    while (!done.load()) {
      if (auto plugin = CPyrolithPlugin::GetInstance()) {
        // Signers are never dropped and each rewrites the rule with all of
        // them, so one per plug-in keeps the rule small.
        if (plugin.get() != last) plugin->IgnoreAppWithCertificateName(L"Signer");
        last = plugin.get();
        plugin->KillConnections(L"S-1-22-1-1000");
      }
      FirewallConnectionControl()->BlockConnectionsByProcessId(7);
      FirewallConnectionControl()->RemoveWhitelisted();
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(CPyrolithPlugin::Start(m_engine->Source()));
    ASSERT_TRUE(CPyrolithPlugin::Stop());
  }
  done = true;
  pipe.join();
  EXPECT_EQ(m_engine->LiveObjects(), 0);
}

TEST_F(PyrolithPluginTest, KillConnectionsTerminatesOnlyThatUsersConnections) {
  auto plugin = StartOnFake();
  ASSERT_NE(plugin, nullptr);
  auto mine = AddRecord(*plugin, 1, L"S-1-22-1-1000");
  auto theirs = AddRecord(*plugin, 2, L"S-1-22-1-1001");
  CPyrolithPlugin::GetInstance()->KillConnections(L"S-1-22-1-1000");
  EXPECT_EQ(mine->m_action.load(), NetAction_Terminate);
  EXPECT_EQ(theirs->m_action.load(), NetAction_None);
}

class NoClient final : public CAnsweringTransport {
 public:
  ClientAnswerResult Answer(std::wstring_view, std::wstring&) override { return ClientAnswer_NotReached; }
};

// The filters' connection control and the clients' logout reach the
// inspector of the running plug-in, and nothing once it has stopped.
TEST_F(PyrolithPluginTest, TheCoreReachesTheInspectorOnlyWhileThePlugInRuns) {
  // Made before the plug-in, as the service makes the filters of the
  // current logons first.
  const std::shared_ptr<IConnectionControl> connections = FirewallConnectionControl();
  CMyClientInterface client(L"S-1-22-1-1000", std::make_shared<NoClient>());

  auto plugin = StartOnFake();
  ASSERT_NE(plugin, nullptr);
  CConnectionList& list = plugin->Inspector().Connections();

  AddRecord(*plugin, 1, L"S-1-22-1-1000")->m_action = NetAction_Whitelist;
  client.SetClientState(ClientState_LoggedOut);
  EXPECT_EQ(list.Count(), 0u);

  AddRecord(*plugin, 2, L"S-1-22-1-1000")->m_action = NetAction_Whitelist;
  connections->RemoveWhitelisted();
  EXPECT_EQ(list.Count(), 0u);
  connections->BlockConnectionsByProcessId(42);
  EXPECT_EQ(plugin->Inspector().BlockedProcesses(), std::vector<std::uint64_t>{42});

  // Held past the stop, so that what still reaches it would show.
  ASSERT_TRUE(CPyrolithPlugin::Stop());
  AddRecord(*plugin, 3, L"S-1-22-1-1000")->m_action = NetAction_Whitelist;
  client.SetClientState(ClientState_LoggedOut);
  connections->RemoveWhitelisted();
  connections->BlockConnectionsByProcessId(43);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(plugin->Inspector().BlockedProcesses(), std::vector<std::uint64_t>{42});
}

}  // namespace
