#include "platform/nrvfire/engine/policy_objects.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/nrvfire/engine/com_object.h"
#include "platform/nrvfire/engine/engine_core.h"
#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_guid.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

FWSTATUS ReadText(const wchar_t* text, std::uint32_t length, std::wstring* out) {
  if (length > IRuleBuilder::kMaxTextChars || (text == nullptr && length > 0)) return FWSTATUS_INVALID_PARAMETER;
  out->assign(text == nullptr ? L"" : text, length);
  return FWSTATUS_SUCCESS;
}

FWSTATUS CheckFlags(std::uint32_t flags) {
  return (flags & ~FW_CONDITION_EXCLUDE) == 0 ? FWSTATUS_SUCCESS : FWSTATUS_NOT_SUPPORTED;
}

class RuleBuilder final : public RefCounted<IRuleBuilder> {
 public:
  FWSTATUS Reset() override {
    m_rule.reset();
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS CreateRule(const GUID& ruleId) override {
    return Guarded([&] {
      m_rule.emplace();
      m_rule->id = ruleId;
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS SetName(const wchar_t* name) override {
    return Guarded([&] {
      if (!m_rule) return FWSTATUS_INVALID_STATE;
      if (name == nullptr) return FWSTATUS_INVALID_PARAMETER;
      const std::wstring text(name);
      if (text.size() > kMaxTextChars) return FWSTATUS_INVALID_PARAMETER;
      m_rule->name = text;
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS SetRuleFlags(std::uint32_t enabled, std::uint32_t reserved) override {
    if (!m_rule) return FWSTATUS_INVALID_STATE;
    if (enabled > 1 || reserved != 0) return FWSTATUS_NOT_SUPPORTED;
    m_rule->enabled = enabled == 1;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS SetAction(FW_ACTION action, const GUID& pluginId, std::uint32_t decisionSeconds) override {
    if (!m_rule) return FWSTATUS_INVALID_STATE;
    if (!IsRuleAction(action)) return FWSTATUS_NOT_SUPPORTED;
    m_rule->action = action;
    m_rule->pluginId = pluginId;
    m_rule->decisionSeconds = decisionSeconds;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS AddApplicationCondition(const wchar_t* path, std::uint32_t length, std::uint32_t flags) override {
    return AddText(&Rule::applications, path, length, flags);
  }

  FWSTATUS AddUserSidCondition(const wchar_t* sid, std::uint32_t length, std::uint32_t flags) override {
    return AddText(&Rule::userSids, sid, length, flags);
  }

  FWSTATUS AddSignerCondition(const wchar_t* pattern, std::uint32_t length, std::uint32_t flags,
                              std::uint32_t reserved) override {
    if (reserved != 0) return FWSTATUS_NOT_SUPPORTED;
    return AddText(&Rule::signers, pattern, length, flags);
  }

  FWSTATUS AddProtocolCondition(std::uint8_t protocol, std::uint32_t flags) override {
    return AddNumber(&Rule::protocols, protocol, flags);
  }

  FWSTATUS AddDirectionCondition(std::uint32_t direction, std::uint32_t flags) override {
    if (direction != FW_DIRECTION_INBOUND && direction != FW_DIRECTION_OUTBOUND) return FWSTATUS_INVALID_PARAMETER;
    return AddNumber(&Rule::directions, direction, flags);
  }

  FWSTATUS AddPortCondition(std::uint32_t kind, std::uint16_t port, std::uint32_t flags) override {
    return Guarded([&] {
      if (!m_rule) return FWSTATUS_INVALID_STATE;
      if (kind != FW_PORT_LOCAL && kind != FW_PORT_REMOTE) return FWSTATUS_INVALID_PARAMETER;
      if (const FWSTATUS status = CheckFlags(flags); status != FWSTATUS_SUCCESS) return status;
      m_rule->ports.push_back(
          PortCondition{static_cast<FW_PORT_KIND>(kind), ntohs(port), (flags & FW_CONDITION_EXCLUDE) != 0});
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS AddAddressCondition(const FW_ADDRESS& address, std::uint8_t prefixLength, std::uint32_t flags) override {
    return Guarded([&] {
      if (!m_rule) return FWSTATUS_INVALID_STATE;
      const unsigned maxBits = address.ipVersion == FW_IP_VERSION_4 ? 32u
                               : address.ipVersion == FW_IP_VERSION_6 ? 128u
                                                                      : 0u;
      if (maxBits == 0 || prefixLength > maxBits) return FWSTATUS_INVALID_PARAMETER;
      if (const FWSTATUS status = CheckFlags(flags); status != FWSTATUS_SUCCESS) return status;
      m_rule->addresses.push_back(AddressCondition{address, prefixLength, (flags & FW_CONDITION_EXCLUDE) != 0});
      return FWSTATUS_SUCCESS;
    });
  }

  // The rule in making; null without one.
  const Rule* rule() const { return m_rule ? &*m_rule : nullptr; }

 private:
  FWSTATUS AddText(std::vector<TextCondition> Rule::*kind, const wchar_t* text, std::uint32_t length,
                   std::uint32_t flags) {
    return Guarded([&] {
      if (!m_rule) return FWSTATUS_INVALID_STATE;
      TextCondition condition;
      if (const FWSTATUS status = ReadText(text, length, &condition.text); status != FWSTATUS_SUCCESS) return status;
      if (const FWSTATUS status = CheckFlags(flags); status != FWSTATUS_SUCCESS) return status;
      condition.exclude = (flags & FW_CONDITION_EXCLUDE) != 0;
      ((*m_rule).*kind).push_back(std::move(condition));
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS AddNumber(std::vector<NumberCondition> Rule::*kind, std::uint32_t value, std::uint32_t flags) {
    return Guarded([&] {
      if (!m_rule) return FWSTATUS_INVALID_STATE;
      if (const FWSTATUS status = CheckFlags(flags); status != FWSTATUS_SUCCESS) return status;
      ((*m_rule).*kind).push_back(NumberCondition{value, (flags & FW_CONDITION_EXCLUDE) != 0});
      return FWSTATUS_SUCCESS;
    });
  }

  std::optional<Rule> m_rule;
};

// The rule in making of a builder of this engine; null for anything else.
const Rule* RuleOf(IRuleBuilder* builder) {
  const auto* ours = dynamic_cast<RuleBuilder*>(builder);
  return ours != nullptr ? ours->rule() : nullptr;
}

class PolicyBuilder final : public RefCounted<IPolicyBuilder> {
 public:
  FWSTATUS SetPolicyId(const GUID& policyId, FW_POLICY_TYPE type) override {
    if (type != FW_POLICY_TYPE_STREAM) return FWSTATUS_NOT_SUPPORTED;
    m_policy.id = policyId;
    m_policy.type = type;
    m_hasId = true;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS SetPolicyState(std::uint32_t enabled, std::uint32_t reserved) override {
    if (enabled > 1 || reserved != 0) return FWSTATUS_NOT_SUPPORTED;
    m_policy.enabled = enabled == 1;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS SetPolicyPriority(std::uint32_t priority) override {
    m_policy.priority = priority;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS SetPolicyDefaultAction(FW_ACTION action, std::uint32_t reserved) override {
    if (reserved != 0) return FWSTATUS_NOT_SUPPORTED;
    if (action != FW_ACTION_INVALID && !IsFinalAction(action) && action != FW_ACTION_ASK_POINT_PRODUCT) {
      return FWSTATUS_NOT_SUPPORTED;
    }
    m_policy.defaultAction = action;
    return FWSTATUS_SUCCESS;
  }

  FWSTATUS AddRule(IRuleBuilder* builder) override {
    return Guarded([&] {
      const Rule* rule = RuleOf(builder);
      if (rule == nullptr) return builder == nullptr ? FWSTATUS_INVALID_PARAMETER : FWSTATUS_INVALID_STATE;
      for (const Rule& existing : m_policy.rules) {
        if (existing.id == rule->id) return FWSTATUS_ALREADY_EXISTS;
      }
      m_policy.rules.push_back(*rule);
      return FWSTATUS_SUCCESS;
    });
  }

  // The policy gathered so far; null before it has an id.
  const Policy* policy() const { return m_hasId ? &m_policy : nullptr; }

 private:
  Policy m_policy;
  bool m_hasId = false;
};

class PolicySnapshot final : public RefCounted<IPolicy> {
 public:
  explicit PolicySnapshot(std::shared_ptr<const Policy> policy) : m_policy(std::move(policy)) {}
  GUID GetPolicyId() const override { return m_policy->id; }
  FW_POLICY_TYPE GetPolicyType() const override { return m_policy->type; }
  std::uint32_t GetRuleCount() const override { return static_cast<std::uint32_t>(m_policy->rules.size()); }
  std::wstring GetRuleName(std::uint32_t index) const override {
    return index < m_policy->rules.size() ? m_policy->rules[index].name : std::wstring();
  }
  bool GetRuleId(std::uint32_t index, GUID* ruleId) const override {
    if (ruleId == nullptr || index >= m_policy->rules.size()) return false;
    *ruleId = m_policy->rules[index].id;
    return true;
  }
  FW_ACTION GetRuleAction(std::uint32_t index) const override {
    return index < m_policy->rules.size() ? m_policy->rules[index].action : FW_ACTION_INVALID;
  }

 private:
  std::shared_ptr<const Policy> m_policy;
};

class PolicyList final : public RefCounted<IPolicyList> {
 public:
  explicit PolicyList(std::vector<GUID> ids) : m_ids(std::move(ids)) {}
  std::uint32_t GetCount() const override { return static_cast<std::uint32_t>(m_ids.size()); }
  FWSTATUS GetPolicyId(std::uint32_t index, GUID* policyId) const override {
    if (policyId == nullptr) return FWSTATUS_INVALID_PARAMETER;
    if (index >= m_ids.size()) return FWSTATUS_NOT_FOUND;
    *policyId = m_ids[index];
    return FWSTATUS_SUCCESS;
  }

 private:
  std::vector<GUID> m_ids;
};

class PolicyManager final : public RefCounted<IPolicyManager> {
 public:
  PolicyManager(std::shared_ptr<EngineCore> core, const GUID& owner, std::uint64_t serial)
      : m_core(std::move(core)), m_owner(owner), m_serial(serial) {}

  FWSTATUS CreatePolicyBuilder(IPolicyBuilder** builder) override {
    return Guarded([&] {
      if (builder == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *builder = nullptr;
      if (!Live()) return FWSTATUS_INVALID_STATE;
      *builder = new PolicyBuilder();
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS GetRuleBuilder(IRuleBuilder** builder) override {
    return Guarded([&] {
      if (builder == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *builder = nullptr;
      if (!Live()) return FWSTATUS_INVALID_STATE;
      *builder = new RuleBuilder();
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS ApplyPolicyBuilder(IPolicyBuilder* builder) override {
    return Guarded([&] {
      const auto* ours = dynamic_cast<PolicyBuilder*>(builder);
      if (ours == nullptr) return FWSTATUS_INVALID_PARAMETER;
      if (ours->policy() == nullptr) return FWSTATUS_INVALID_STATE;
      if (!Live()) return FWSTATUS_INVALID_STATE;
      const Policy& policy = *ours->policy();
      const FWSTATUS status = m_core->policies().Apply(m_owner, policy);
      m_core->journal().Write("policy-apply id=" + FormatGuidUtf8(policy.id) +
                             " rules=" + std::to_string(policy.rules.size()) + " status=" + std::to_string(status));
      if (status == FWSTATUS_SUCCESS) m_core->PolicyChanged(m_owner, policy.id);
      return status;
    });
  }

  FWSTATUS UpdatePolicyRule(const GUID& policyId, IRuleBuilder* builder) override {
    return Guarded([&] {
      const Rule* rule = RuleOf(builder);
      if (rule == nullptr) return builder == nullptr ? FWSTATUS_INVALID_PARAMETER : FWSTATUS_INVALID_STATE;
      if (!Live()) return FWSTATUS_INVALID_STATE;
      const FWSTATUS status = m_core->policies().UpdateRule(m_owner, policyId, *rule);
      m_core->journal().Write("policy-update id=" + FormatGuidUtf8(policyId) + " rule=" + FormatGuidUtf8(rule->id) +
                             " status=" + std::to_string(status));
      if (status == FWSTATUS_SUCCESS) m_core->PolicyChanged(m_owner, policyId);
      return status;
    });
  }

  FWSTATUS DeletePolicy(const GUID& policyId) override {
    return Guarded([&] {
      if (!Live()) return FWSTATUS_INVALID_STATE;
      const FWSTATUS status = m_core->policies().Delete(m_owner, policyId);
      m_core->journal().Write("policy-delete id=" + FormatGuidUtf8(policyId) + " status=" + std::to_string(status));
      if (status == FWSTATUS_SUCCESS) m_core->PolicyChanged(m_owner, policyId);
      return status;
    });
  }

  FWSTATUS GetExistingPolicyList(FW_POLICY_TYPE type, IPolicyList** list) override {
    return Guarded([&] {
      if (list == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *list = new PolicyList(m_core->policies().List(type));
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS GetExistingPolicy(const GUID& policyId, IPolicy** policy) override {
    return Guarded([&] {
      if (policy == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *policy = nullptr;
      auto stored = m_core->policies().Get(policyId);
      if (!stored) return FWSTATUS_NOT_FOUND;
      *policy = new PolicySnapshot(std::move(stored));
      return FWSTATUS_SUCCESS;
    });
  }

 private:
  // Whether the registration this manager belongs to still exists.
  bool Live() const { return m_core->IsRegistered(m_owner, m_serial); }

  std::shared_ptr<EngineCore> m_core;
  const GUID m_owner;
  const std::uint64_t m_serial;
};

}  // namespace

IPolicyManager* NewPolicyManager(std::shared_ptr<EngineCore> core, const GUID& owner, std::uint64_t serial) {
  return new PolicyManager(std::move(core), owner, serial);
}

}  // namespace platform::nrvfire
