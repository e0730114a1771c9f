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
  std::lock_guard guard(lock_);
  return CreateRulesLocked();
}

bool CPyrolithRegistration::CreateRulesLocked() {
  // Without a policy builder the rules would have nowhere to go.
  if (control_ == nullptr || policyManager_ == nullptr || policyBuilder_ == nullptr) {
    plugin_log::Error(L"Not initialized - Rule building deferred", 0);
    return false;
  }
  DumpRulesLocked();
  if (ruleBuilder_ == nullptr) {
    NrvFire::IRuleBuilder* builder = nullptr;
    const NrvFire::FWSTATUS got = policyManager_->GetRuleBuilder(&builder);
    if (got != 0) {
      plugin_log::Error(L"Error retrieving rule builder API", got);
      return false;
    }
    ruleBuilder_ = builder;
  }
  AddSvchostExclusionLocked();
  AddNetBiosExclusionLocked();
  AddUserSidIgnoreLocked();
  AddCoreServiceRuleLocked(RuleMode::AddToPolicy);
  const NrvFire::FWSTATUS applied = policyManager_->ApplyPolicyBuilder(policyBuilder_);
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
  if (ruleBuilder_ == nullptr || (needsStoredPolicy && policyManager_ == nullptr)) {
    plugin_log::Status(noBuilderLine);
    return false;
  }
  ruleBuilder_->Reset();
  const NrvFire::FWSTATUS created = ruleBuilder_->CreateRule(ruleId);
  if (created != 0) {
    plugin_log::Error(createFailureLine, created);
    return false;
  }
  ruleBuilder_->SetName(name);
  ruleBuilder_->SetRuleFlags(1, 0);
  ruleBuilder_->SetAction(action, kStreamInspectorPluginId, kRuleDecisionValue);
  return true;
}

bool CPyrolithRegistration::FinishRuleLocked(RuleMode mode) {
  NrvFire::FWSTATUS added = 0;
  if (mode == RuleMode::UpdateStored) {
    added = policyManager_->UpdatePolicyRule(kCorePolicyId, ruleBuilder_);
  } else if (policyBuilder_ != nullptr) {
    added = policyBuilder_->AddRule(ruleBuilder_);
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
  AddApplication(ruleBuilder_, L"**\\Windows\\System32\\SVCHOST.EXE");
  AddApplication(ruleBuilder_, L"**\\Windows\\SysWOW64\\SVCHOST.EXE");
  AddRemotePorts(ruleBuilder_, {53, 5353, 5355, 1900});
  return FinishRuleLocked(RuleMode::AddToPolicy);
}

bool CPyrolithRegistration::AddNetBiosExclusionLocked() {
  if (!BeginRuleLocked(kNetBiosRuleId, L"Exclude SMB over NetBIOS", NrvFire::FW_ACTION_ALLOW,
                       L"Can't add NetBIOS Exclusion rules. No rule builder!",
                       L"Failed to create rule 'exclude SMB over NetBIOS'", false)) {
    return false;
  }
  AddApplication(ruleBuilder_, L"SYSTEM");
  AddRemotePorts(ruleBuilder_, {137, 138, 139, 445});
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
    ruleBuilder_->AddUserSidCondition(sid.c_str(), Length(sid), 0);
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
  ruleBuilder_->AddSignerCondition(maker.c_str(), Length(maker), NrvFire::FW_CONDITION_EXCLUDE, 0);
  for (const std::wstring& signer : ignoredSigners_) {
    ruleBuilder_->AddSignerCondition(signer.c_str(), Length(signer), NrvFire::FW_CONDITION_EXCLUDE, 0);
  }
  ruleBuilder_->AddProtocolCondition(NrvFire::FW_PROTOCOL_IPV6_ENCAPSULATION, NrvFire::FW_CONDITION_EXCLUDE);
  ruleBuilder_->AddDirectionCondition(NrvFire::FW_DIRECTION_OUTBOUND, 0);
  ruleBuilder_->AddDirectionCondition(NrvFire::FW_DIRECTION_INBOUND, 0);
  ruleBuilder_->AddProtocolCondition(NrvFire::FW_PROTOCOL_TCP, 0);
  return FinishRuleLocked(mode);
}

}  // namespace core::service
