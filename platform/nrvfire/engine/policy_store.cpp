#include "platform/nrvfire/engine/policy_store.h"

#include <algorithm>

namespace platform::nrvfire {

using namespace NrvFire;

void PolicyStore::SortLocked() {
  std::stable_sort(m_policies.begin(), m_policies.end(), [](const Stored& a, const Stored& b) {
    if (a.policy->priority != b.policy->priority) return a.policy->priority < b.policy->priority;
    return a.sequence < b.sequence;
  });
}

void PolicyStore::PublishLocked() { m_published = std::make_shared<const std::vector<Stored>>(m_policies); }

FWSTATUS PolicyStore::Apply(const GUID& owner, Policy policy) {
  std::lock_guard lock(m_mutex);
  auto shared = std::make_shared<const Policy>(std::move(policy));
  for (auto& stored : m_policies) {
    if (stored.policy->id == shared->id) {
      if (!(stored.owner == owner)) return FWSTATUS_ALREADY_EXISTS;
      stored.policy = std::move(shared);
      SortLocked();
      PublishLocked();
      return FWSTATUS_SUCCESS;
    }
  }
  m_policies.push_back(Stored{owner, m_nextSequence++, std::move(shared)});
  SortLocked();
  PublishLocked();
  return FWSTATUS_SUCCESS;
}

FWSTATUS PolicyStore::UpdateRule(const GUID& owner, const GUID& policyId, Rule rule) {
  std::lock_guard lock(m_mutex);
  for (auto& stored : m_policies) {
    if (!(stored.policy->id == policyId) || !(stored.owner == owner)) continue;
    // Copy on write: a match running on the old policy keeps it whole.
    auto changed = std::make_shared<Policy>(*stored.policy);
    auto same = std::find_if(changed->rules.begin(), changed->rules.end(),
                             [&](const Rule& existing) { return existing.id == rule.id; });
    if (same != changed->rules.end()) {
      *same = std::move(rule);
    } else {
      changed->rules.push_back(std::move(rule));
    }
    stored.policy = std::move(changed);
    PublishLocked();
    return FWSTATUS_SUCCESS;
  }
  return FWSTATUS_NOT_FOUND;
}

FWSTATUS PolicyStore::Delete(const GUID& owner, const GUID& policyId) {
  std::lock_guard lock(m_mutex);
  const auto it = std::find_if(m_policies.begin(), m_policies.end(), [&](const Stored& stored) {
    return stored.policy->id == policyId && stored.owner == owner;
  });
  if (it == m_policies.end()) return FWSTATUS_NOT_FOUND;
  m_policies.erase(it);
  PublishLocked();
  return FWSTATUS_SUCCESS;
}

std::vector<GUID> PolicyStore::DeleteAllOf(const GUID& owner) {
  std::lock_guard lock(m_mutex);
  std::vector<GUID> ids;
  std::erase_if(m_policies, [&](const Stored& stored) {
    if (!(stored.owner == owner)) return false;
    ids.push_back(stored.policy->id);
    return true;
  });
  if (!ids.empty()) PublishLocked();
  return ids;
}

std::vector<GUID> PolicyStore::List(FW_POLICY_TYPE type) const {
  std::lock_guard lock(m_mutex);
  std::vector<GUID> ids;
  for (const auto& stored : m_policies) {
    if (stored.policy->type == type) ids.push_back(stored.policy->id);
  }
  return ids;
}

std::shared_ptr<const Policy> PolicyStore::Get(const GUID& id) const {
  std::lock_guard lock(m_mutex);
  for (const auto& stored : m_policies) {
    if (stored.policy->id == id) return stored.policy;
  }
  return nullptr;
}

PolicyVerdict PolicyStore::Evaluate(FlowFacts& facts) const {
  std::shared_ptr<const std::vector<Stored>> snapshot;
  {
    std::lock_guard lock(m_mutex);
    snapshot = m_published;
  }
  if (!snapshot) return PolicyVerdict{};
  for (const auto& stored : *snapshot) {
    const Policy& policy = *stored.policy;
    if (!policy.enabled || policy.type != FW_POLICY_TYPE_STREAM) continue;
    for (const Rule& rule : policy.rules) {
      if (!rule.enabled || rule.action == FW_ACTION_CONTINUE) continue;
      if (!RuleMatches(rule, facts)) continue;
      return PolicyVerdict{true, rule.action, rule.pluginId, rule.decisionSeconds, stored.owner, policy.id,
                           stored.policy, rule.name};
    }
    if (policy.defaultAction != FW_ACTION_INVALID) {
      return PolicyVerdict{true, policy.defaultAction, GUID{}, 0, stored.owner, policy.id, stored.policy, {}};
    }
  }
  return PolicyVerdict{};
}

}  // namespace platform::nrvfire
