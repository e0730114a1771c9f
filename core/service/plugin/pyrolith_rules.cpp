// The core's stream policy: which connections the engine lets pass on its
// own and which it hands to the stream inspector.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/service/helpers/core_accounts.h"
#include "core/service/plugin/plugin_log.h"
#include "core/service/plugin/pyrolith_ids.h"
#include "core/service/plugin/pyrolith_registration.h"
#include "core/service/streams/stream_callbacks.h"

namespace core::service {
namespace {

// The engine takes ports as they travel on the wire.
constexpr std::uint16_t NetworkOrder(std::uint16_t port) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((port >> 8) | (port << 8));
  } else {
    return port;
  }
}

std::uint32_t Length(const std::wstring& text) { return static_cast<std::uint32_t>(text.size()); }

void AddApplication(NrvFire::IRuleBuilder* rule, const std::wstring& path) {
  rule->AddApplicationCondition(path.c_str(), Length(path), 0);
}

void AddRemotePorts(NrvFire::IRuleBuilder* rule, std::initializer_list<std::uint16_t> ports) {
  for (std::uint16_t port : ports) rule->AddPortCondition(NrvFire::FW_PORT_REMOTE, NetworkOrder(port), 0);
}

}  // namespace

bool CPyrolithRegistration::CreateRules() {
  std::lock_guard guard(m_lock);
  return CreateRulesLocked();
}

bool CPyrolithRegistration::CreateRulesLocked() {
  // Without a policy builder the rules would have nowhere to go.
  if (!m_control || !m_policyManager || !m_policyBuilder) {
    plugin_log::Error(L"Not initialized - Rule building deferred", 0);
    return false;
  }
  DumpRulesLocked();
  if (!m_ruleBuilder) {
    NrvFire::IRuleBuilder* builder = nullptr;
    const NrvFire::FWSTATUS got = m_policyManager->GetRuleBuilder(&builder);
    if (got != 0) {
      plugin_log::Error(L"Error retrieving rule builder API", got);
      return false;
    }
    m_ruleBuilder.Reset(builder);
  }
  AddSvchostExclusionLocked();
  AddNetBiosExclusionLocked();
  AddUserSidIgnoreLocked();
  AddCoreServiceRuleLocked(RuleMode::AddToPolicy);
  const NrvFire::FWSTATUS applied = m_policyManager->ApplyPolicyBuilder(m_policyBuilder.Get());
  if (applied != 0) {
    plugin_log::Error(L"Failed to get add builder to policy", applied);
    return false;
  }
  DumpRulesLocked();
  return true;
}

bool CPyrolithRegistration::BeginRuleLocked(const GUID& ruleId, const wchar_t* name, NrvFire::FW_ACTION action,
                                            const wchar_t* noBuilderLine, const wchar_t* createFailureLine,
                                            bool needsStoredPolicy) {
  // An update goes to the stored policy through the policy manager, which
  // is gone once the point product has unregistered.
  if (!m_ruleBuilder || (needsStoredPolicy && !m_policyManager)) {
    plugin_log::Status(noBuilderLine);
    return false;
  }
  m_ruleBuilder->Reset();
  const NrvFire::FWSTATUS created = m_ruleBuilder->CreateRule(ruleId);
  if (created != 0) {
    plugin_log::Error(createFailureLine, created);
    return false;
  }
  m_ruleBuilder->SetName(name);
  m_ruleBuilder->SetRuleFlags(1, 0);
  m_ruleBuilder->SetAction(action, kStreamInspectorPluginId, kRuleDecisionValue);
  return true;
}

bool CPyrolithRegistration::FinishRuleLocked(RuleMode mode) {
  NrvFire::FWSTATUS added = 0;
  if (mode == RuleMode::UpdateStored) {
    added = m_policyManager->UpdatePolicyRule(kCorePolicyId, m_ruleBuilder.Get());
  } else if (m_policyBuilder) {
    added = m_policyBuilder->AddRule(m_ruleBuilder.Get());
  } else {
    added = NrvFire::FWSTATUS_INVALID_STATE;
  }
  if (added != 0) {
    plugin_log::Error(L"Unable to add rule into rule builder", added);
    return false;
  }
  return true;
}

bool CPyrolithRegistration::AddSvchostExclusionLocked() {
  if (!BeginRuleLocked(kSvchostRuleId, L"Exclude SVCHOST", NrvFire::FW_ACTION_ALLOW,
                       L"Can't add SVCHOST Exclusion rules. No rule builder!",
                       L"Failed to create rule 'exclude svchost'", false)) {
    return false;
  }
  AddApplication(m_ruleBuilder.Get(), L"**\\Windows\\System32\\SVCHOST.EXE");
  AddApplication(m_ruleBuilder.Get(), L"**\\Windows\\SysWOW64\\SVCHOST.EXE");
  AddRemotePorts(m_ruleBuilder.Get(), {53, 5353, 5355, 1900});
  return FinishRuleLocked(RuleMode::AddToPolicy);
}

bool CPyrolithRegistration::AddNetBiosExclusionLocked() {
  if (!BeginRuleLocked(kNetBiosRuleId, L"Exclude SMB over NetBIOS", NrvFire::FW_ACTION_ALLOW,
                       L"Can't add NetBIOS Exclusion rules. No rule builder!",
                       L"Failed to create rule 'exclude SMB over NetBIOS'", false)) {
    return false;
  }
  AddApplication(m_ruleBuilder.Get(), L"SYSTEM");
  AddRemotePorts(m_ruleBuilder.Get(), {137, 138, 139, 445});
  return FinishRuleLocked(RuleMode::AddToPolicy);
}

bool CPyrolithRegistration::AddUserSidIgnoreLocked() {
  if (!BeginRuleLocked(kUserSidRuleId, L"UserSID Ignore", NrvFire::FW_ACTION_ALLOW,
                       L"Can't add User SID Ignore rules. No rule builder!",
                       L"Failed to create rule 'User SID Ignore'", false)) {
    return false;
  }
  for (WellKnownAccount account :
       {WellKnownAccount::LocalSystem, WellKnownAccount::NetworkService, WellKnownAccount::LocalService}) {
    const std::wstring sid = GetWellKnownSidString(account);
    m_ruleBuilder->AddUserSidCondition(sid.c_str(), Length(sid), 0);
  }
  return FinishRuleLocked(RuleMode::AddToPolicy);
}

bool CPyrolithRegistration::AddCoreServiceRuleLocked(RuleMode mode) {
  if (!BeginRuleLocked(kCoreServiceRuleId, L"BKWCoreService", NrvFire::FW_ACTION_CALL_PLUGIN,
                       L"Can't add CoreService rules. No rule builder!",
                       L"Failed to create rule 'core service plugin rule'", mode == RuleMode::UpdateStored)) {
    return false;
  }
  // Signers are exclusions: the rule is for every program that none of
  // them signed.
  const std::wstring maker = kMakerSignerPattern;
  m_ruleBuilder->AddSignerCondition(maker.c_str(), Length(maker), NrvFire::FW_CONDITION_EXCLUDE, 0);
  for (const std::wstring& signer : m_ignoredSigners) {
    m_ruleBuilder->AddSignerCondition(signer.c_str(), Length(signer), NrvFire::FW_CONDITION_EXCLUDE, 0);
  }
  m_ruleBuilder->AddProtocolCondition(NrvFire::FW_PROTOCOL_IPV6_ENCAPSULATION, NrvFire::FW_CONDITION_EXCLUDE);
  m_ruleBuilder->AddDirectionCondition(NrvFire::FW_DIRECTION_OUTBOUND, 0);
  m_ruleBuilder->AddDirectionCondition(NrvFire::FW_DIRECTION_INBOUND, 0);
  m_ruleBuilder->AddProtocolCondition(NrvFire::FW_PROTOCOL_TCP, 0);
  return FinishRuleLocked(mode);
}

}  // namespace core::service
