// For the engine's tests: an in-process engine with made-up processes, a
// point product registered through the engine's own interfaces, the stub
// plug-in, and a simulator to drive connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/ref_ptr.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/process_directory.h"
#include "platform/nrvfire/engine/testing/simulator.h"
#include "platform/nrvfire/engine/testing/stub_plugin.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_ids.h"

namespace platform::nrvfire::testing {

inline constexpr GUID kProductClass = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kProduct = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
inline constexpr GUID kPlugin = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};
inline constexpr GUID kPolicy = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 11}};

inline GUID RuleId(int n) { return GUID{0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(n)}}; }

inline NrvFire::FW_ADDRESS V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  NrvFire::FW_ADDRESS address;
  address.ipVersion = NrvFire::FW_IP_VERSION_4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

// Adds the rule in making of `rules` to `policy`.
using RuleSteps = std::function<void(NrvFire::IRuleBuilder* rules, NrvFire::IPolicyBuilder* policy)>;

// One rule: every TCP connection goes to the plug-in `plugin`.
inline void CallForAll(const GUID& plugin, NrvFire::IRuleBuilder* rules, NrvFire::IPolicyBuilder* policy) {
  ASSERT_EQ(rules->Reset(), 0);
  ASSERT_EQ(rules->CreateRule(RuleId(1)), 0);
  ASSERT_EQ(rules->SetName(L"all to plug-in"), 0);
  ASSERT_EQ(rules->SetAction(NrvFire::FW_ACTION_CALL_PLUGIN, plugin, 30), 0);
  ASSERT_EQ(rules->AddProtocolCondition(NrvFire::FW_PROTOCOL_TCP, 0), 0);
  ASSERT_EQ(policy->AddRule(rules), 0);
}

// Every TCP connection goes to kPlugin.
inline void CallPluginForAll(NrvFire::IRuleBuilder* rules, NrvFire::IPolicyBuilder* policy) {
  CallForAll(kPlugin, rules, policy);
}

struct EngineHarness {
  explicit EngineHarness(std::chrono::milliseconds decisionWait = std::chrono::seconds(30), bool failClosed = false)
      : processes(std::make_shared<FakeProcessDirectory>()),
        engine(Options(processes, decisionWait, failClosed)),
        factory(engine.CreateFactory()),
        sim(engine.flows()) {
    processes->Add(ProcessFacts{1234, L"/usr/bin/firefox", 1000});
  }

  ~EngineHarness() {
    Stop();
    factory->Release();
  }

  static EngineOptions Options(std::shared_ptr<FakeProcessDirectory> processes, std::chrono::milliseconds wait,
                               bool failClosed = false) {
    EngineOptions options;
    options.failClosed = failClosed;
    options.journal = true;
    options.decisionWait = wait;
    options.processes = std::move(processes);
    return options;
  }

  // Registers the point product, its policy of `steps` and the stub.
  void Start(const RuleSteps& steps = CallPluginForAll) {
    ASSERT_EQ(factory->RegisterPointProduct(&control, kProductClass, kProduct), 0);
    ASSERT_EQ(control->GetPolicyManager(&manager, NrvFire::IID_IPolicyManager), 0);
    platform::RefPtr<NrvFire::IPolicyBuilder> policy;
    platform::RefPtr<NrvFire::IRuleBuilder> rules;
    ASSERT_EQ(manager->CreatePolicyBuilder(policy.Receive()), 0);
    ASSERT_EQ(policy->SetPolicyId(kPolicy, NrvFire::FW_POLICY_TYPE_STREAM), 0);
    ASSERT_EQ(manager->GetRuleBuilder(rules.Receive()), 0);
    steps(rules.Get(), policy.Get());
    ASSERT_EQ(manager->ApplyPolicyBuilder(policy.Get()), 0);
    ASSERT_EQ(control->RegisterUserModePlugin(kPlugin, &stub, NrvFire::IID_IStreamInspectSink, &sink), 0);
    stub.SetSink(sink);
  }

  void Stop() {
    if (control == nullptr) return;
    control->UnregisterById(kPlugin);
    if (manager != nullptr) {
      manager->DeletePolicy(kPolicy);
      manager->Release();
      manager = nullptr;
    }
    control->UnregisterById(kProduct);
    control->Release();
    control = nullptr;
  }

  // An outbound connection of the made-up browser to 93.184.216.34:80, or
  // to the port and address given.
  std::size_t Browse(std::uint16_t port = 80, const NrvFire::FW_ADDRESS& address = V4(93, 184, 216, 34)) {
    SimConnect plan;
    plan.processId = 1234;
    plan.remoteAddress = address;
    plan.remotePort = port;
    return sim.Connect(plan);
  }

  // The journal lines that begin with `prefix`.
  std::vector<std::string> Journal(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& line : engine.journal().Lines()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<FakeProcessDirectory> processes;
  Engine engine;
  NrvFire::IRegisterPointProduct* factory;
  NrvFire::IPyrolithControl* control = nullptr;
  NrvFire::IPolicyManager* manager = nullptr;
  NrvFire::IStreamInspectSink* sink = nullptr;
  StubPlugin stub{kPlugin};
  Simulator sim;
};

}  // namespace platform::nrvfire::testing
