// The access-control engine: the policies its callers added, the decision of
// one access against them, and their enforcement on this system
// (enforcer.h). Its callers reach it through the control objects of
// control_objects.h.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/nrvkvga/engine/enforcer.h"
#include "platform/nrvkvga/engine/policy_model.h"

namespace platform::kvg {

// The engine's error for a policy or rule it does not hold.
inline constexpr HRESULT kKvgNotFound = static_cast<HRESULT>(0x80070490);

class Engine {
 public:
  // Without an enforcer the engine only keeps and decides (for tests).
  explicit Engine(std::unique_ptr<Enforcer> enforcer, Liveness liveness = Liveness::System());

  // A policy of the same GUID is replaced.
  HRESULT AddPolicy(Policy policy);
  // A rule of the same GUID in that policy is replaced; kKvgNotFound for an
  // unknown policy.
  HRESULT AddRuleToPolicy(const GUID& policy, Rule rule);
  HRESULT DeleteRuleFromPolicy(const GUID& policy, const GUID& rule);
  HRESULT DeletePolicy(const GUID& policy);

  std::vector<Policy> Policies();
  bool Denies(const Actor& actor, const Access& access);

 private:
  void Publish();  // under m_lock

  std::mutex m_lock;  // guards m_policies and orders the enforcer's updates
  std::vector<Policy> m_policies;
  std::unique_ptr<Enforcer> m_enforcer;
  Liveness m_liveness;
};

}  // namespace platform::kvg
