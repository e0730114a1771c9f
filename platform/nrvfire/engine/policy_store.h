// The engine's stored policies, each owned by the point product that
// applied it, and the matching of a new connection against them (order and
// actions as platform/nrvfire/fw_policy.h describes).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/engine/rule_match.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

// What matching decided.
struct PolicyVerdict {
  // False: nothing decided, the connection passes (action FW_ACTION_ALLOW).
  bool matched = false;
  NrvFire::FW_ACTION action = NrvFire::FW_ACTION_ALLOW;
  GUID pluginId{};
  std::uint32_t decisionSeconds = 0;
  // The point product whose policy decided, the policy and the rule (an
  // empty rule name for a policy's default action). The name is the stored
  // policy's own, viewed while `policy` holds it: a match copies no text.
  GUID owner{};
  GUID policyId{};
  std::shared_ptr<const Policy> policy;
  std::wstring_view ruleName;
};

class PolicyStore {
 public:
  // Stores `policy` for `owner`, replacing its stored policy of that id
  // (which keeps its place in the order). FWSTATUS_ALREADY_EXISTS when
  // another owner holds the id.
  NrvFire::FWSTATUS Apply(const GUID& owner, Policy policy);
  // Replaces the rule of `rule.id` in the owner's policy, or appends it.
  // FWSTATUS_NOT_FOUND when the owner has no such policy.
  NrvFire::FWSTATUS UpdateRule(const GUID& owner, const GUID& policyId, Rule rule);
  // FWSTATUS_NOT_FOUND when the owner has no such policy.
  NrvFire::FWSTATUS Delete(const GUID& owner, const GUID& policyId);
  // Deletes every policy of `owner`; their ids.
  std::vector<GUID> DeleteAllOf(const GUID& owner);
  // The ids of every stored policy of `type`, in matching order.
  std::vector<GUID> List(NrvFire::FW_POLICY_TYPE type) const;
  // The stored policy `id` of any owner; null when there is none.
  std::shared_ptr<const Policy> Get(const GUID& id) const;
  PolicyVerdict Evaluate(FlowFacts& facts) const;

 private:
  struct Stored {
    GUID owner;
    std::uint64_t sequence;
    std::shared_ptr<const Policy> policy;
  };
  void SortLocked();
  // Makes m_policies as it is now what matching reads.
  void PublishLocked();

  mutable std::mutex m_mutex;
  std::vector<Stored> m_policies;  // in matching order
  // A copy of m_policies made at each change: every new connection is
  // matched, and takes this reference instead of copying the list.
  std::shared_ptr<const std::vector<Stored>> m_published;
  std::uint64_t m_nextSequence = 1;
};

}  // namespace platform::nrvfire
