// A point product registered on an in-process engine with one stream policy
// whose rule sends every TCP connection to a plug-in: how a benchmark puts
// its plug-in (the core's stream inspector, or a bare one) on the road.
#pragma once

#include <functional>

#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_ids.h"

namespace bench {

// The ids a registration uses.
struct PluginPolicyIds {
  GUID productClass;
  GUID product;
  GUID policy;
  GUID rule;
  GUID plugin;
};

// Registers the point product, its policy and rule, then runs
// `registerPlugin` with the control object, which `*control` keeps for the
// run. True when all of it worked.
inline bool RegisterPluginForAll(platform::nrvfire::Engine& engine, const PluginPolicyIds& ids,
                                 const std::function<bool(NrvFire::IPyrolithControl*)>& registerPlugin,
                                 NrvFire::IPyrolithControl** control) {
  using namespace NrvFire;
  IRegisterPointProduct* factory = engine.CreateFactory();
  IPolicyManager* manager = nullptr;
  IPolicyBuilder* policy = nullptr;
  IRuleBuilder* rules = nullptr;
  const bool ok = factory->RegisterPointProduct(control, ids.productClass, ids.product) == 0 &&
                  (*control)->GetPolicyManager(&manager, IID_IPolicyManager) == 0 &&
                  manager->CreatePolicyBuilder(&policy) == 0 &&
                  policy->SetPolicyId(ids.policy, FW_POLICY_TYPE_STREAM) == 0 &&
                  manager->GetRuleBuilder(&rules) == 0 && rules->CreateRule(ids.rule) == 0 &&
                  rules->SetAction(FW_ACTION_CALL_PLUGIN, ids.plugin, 30) == 0 &&
                  rules->AddProtocolCondition(FW_PROTOCOL_TCP, 0) == 0 && policy->AddRule(rules) == 0 &&
                  manager->ApplyPolicyBuilder(policy) == 0 && registerPlugin(*control);
  if (rules != nullptr) rules->Release();
  if (policy != nullptr) policy->Release();
  if (manager != nullptr) manager->Release();
  factory->Release();
  return ok;
}

}  // namespace bench
