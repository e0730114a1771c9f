#include "platform/nrvkvga/engine/engine.h"

#include <algorithm>

namespace platform::kvg {

Engine::Engine(std::unique_ptr<Enforcer> enforcer, Liveness liveness)
    : m_enforcer(std::move(enforcer)), m_liveness(std::move(liveness)) {}

void Engine::Publish() {
  if (m_enforcer) m_enforcer->Update(std::make_shared<const std::vector<Policy>>(m_policies));
}

HRESULT Engine::AddPolicy(Policy policy) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_policies.begin(), m_policies.end(), [&](const Policy& p) { return p.guid == policy.guid; });
  if (it != m_policies.end()) {
    *it = std::move(policy);
  } else {
    m_policies.push_back(std::move(policy));
  }
  Publish();
  return S_OK;
}

HRESULT Engine::AddRuleToPolicy(const GUID& policy, Rule rule) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_policies.begin(), m_policies.end(), [&](const Policy& p) { return p.guid == policy; });
  if (it == m_policies.end()) return kKvgNotFound;
  auto same = std::find_if(it->rules.begin(), it->rules.end(), [&](const Rule& r) { return r.guid == rule.guid; });
  if (same != it->rules.end()) {
    *same = std::move(rule);
  } else {
    it->rules.push_back(std::move(rule));
  }
  Publish();
  return S_OK;
}

HRESULT Engine::DeleteRuleFromPolicy(const GUID& policy, const GUID& rule) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_policies.begin(), m_policies.end(), [&](const Policy& p) { return p.guid == policy; });
  if (it == m_policies.end()) return kKvgNotFound;
  auto same = std::find_if(it->rules.begin(), it->rules.end(), [&](const Rule& r) { return r.guid == rule; });
  if (same == it->rules.end()) return kKvgNotFound;
  it->rules.erase(same);
  Publish();
  return S_OK;
}

HRESULT Engine::DeletePolicy(const GUID& policy) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = std::find_if(m_policies.begin(), m_policies.end(), [&](const Policy& p) { return p.guid == policy; });
  if (it == m_policies.end()) return kKvgNotFound;
  m_policies.erase(it);
  Publish();
  return S_OK;
}

std::vector<Policy> Engine::Policies() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_policies;
}

bool Engine::Denies(const Actor& actor, const Access& access) {
  std::lock_guard<std::mutex> guard(m_lock);
  return platform::kvg::Denies(m_policies, actor, access, m_liveness);
}

}  // namespace platform::kvg
