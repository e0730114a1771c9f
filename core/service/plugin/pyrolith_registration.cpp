#include "core/service/plugin/pyrolith_registration.h"

#include <string>
#include <utility>

#include "common/loader/platform_library_loader.h"
#include "core/service/plugin/plugin_log.h"
#include "core/service/plugin/pyrolith_ids.h"
#include "platform/nrvfire/fw_ids.h"

namespace core::service {
namespace {

constexpr std::int32_t kFactoryUnavailable = static_cast<std::int32_t>(0x80000001u);

}  // namespace

HRESULT LoadPointProductFactory(NrvFire::IRegisterPointProduct** factory) {
  void* object = nullptr;
  const HRESULT result = common::loader::NotComDllGetInterface(
      NrvFire::kControlLibraryName, NrvFire::kRegisterPointProductInterface, &object, nullptr);
  *factory = result == 0 ? static_cast<NrvFire::IRegisterPointProduct*>(object) : nullptr;
  return result;
}

CPyrolithRegistration::CPyrolithRegistration(PointProductFactorySource source)
    : m_source(source ? std::move(source) : PointProductFactorySource(LoadPointProductFactory)) {}

CPyrolithRegistration::~CPyrolithRegistration() {
  std::lock_guard guard(m_lock);
  m_ruleBuilder.Reset();
  m_policyBuilder.Reset();
  m_policyManager.Reset();
  m_control.Reset();
  // The factory is kept while the point product is registered; its
  // reference would otherwise leak with every start of the plug-in.
  m_factory.Reset();
}

std::int32_t CPyrolithRegistration::RegisterPointProduct() {
  std::lock_guard guard(m_lock);
  m_factory.Reset();
  NrvFire::IRegisterPointProduct* factory = nullptr;
  const HRESULT loaded = m_source(&factory);
  if (loaded != 0 || factory == nullptr) {
    plugin_log::Error(L"Error from PyrolithRegisterPointProductCreate.", static_cast<DWORD>(loaded));
    return kFactoryUnavailable;
  }
  m_factory.Reset(factory);

  NrvFire::IPyrolithControl* control = nullptr;
  const NrvFire::FWSTATUS registered = m_factory->RegisterPointProduct(&control, kPointProductClassId, kPointProductId);
  if (registered != 0) {
    plugin_log::Error(L"Error from PyrolithRegisterPointProduct", registered);
    m_factory.Reset();
    return registered;
  }
  m_control.Reset(control);
  plugin_log::Status(L"Pyrolith Registered successfully.");

  NrvFire::IPolicyManager* manager = nullptr;
  const NrvFire::FWSTATUS gotManager = m_control->GetPolicyManager(&manager, kPolicyManagerIid);
  if (gotManager != 0) {
    plugin_log::Error(L"Error retrieving policy manager API", gotManager);
    m_factory.Reset();
    return 0;
  }
  m_policyManager.Reset(manager);
  plugin_log::Status(L"Retrieved policy manager API successfully.");

  NrvFire::IPolicyBuilder* builder = nullptr;
  const NrvFire::FWSTATUS gotBuilder = m_policyManager->CreatePolicyBuilder(&builder);
  if (gotBuilder != 0) {
    plugin_log::Error(L"Failed to create policy builder", gotBuilder);
  } else {
    m_policyBuilder.Reset(builder);
    m_policyBuilder->SetPolicyId(kCorePolicyId, NrvFire::FW_POLICY_TYPE_STREAM);
    m_policyBuilder->SetPolicyState(1, 0);
    m_policyBuilder->SetPolicyPriority(0);
    m_policyBuilder->SetPolicyDefaultAction(NrvFire::FW_ACTION_INVALID, 0);
  }
  return 0;
}

std::int32_t CPyrolithRegistration::UnregisterPointProduct() {
  std::lock_guard guard(m_lock);
  if (m_policyManager) {
    m_policyManager->DeletePolicy(kCorePolicyId);
    m_policyManager.Reset();
    plugin_log::Error(L"PolicyManager Released", 0);
  }
  if (m_control) {
    m_control->UnregisterById(kPointProductId);
    m_control.Reset();
    plugin_log::Error(L"Control Released", 0);
  }
  return 0;
}

void CPyrolithRegistration::AddIgnoredSigner(std::wstring_view name) {
  std::lock_guard guard(m_lock);
  m_ignoredSigners.emplace_back(name);
  AddCoreServiceRuleLocked(RuleMode::UpdateStored);
}

void CPyrolithRegistration::DumpRules() {
  std::lock_guard guard(m_lock);
  DumpRulesLocked();
}

void CPyrolithRegistration::DumpRulesLocked() {
  plugin_log::Status(L"Dumping Pyrolith Rules:");
  if (!m_policyManager) return;
  platform::RefPtr<NrvFire::IPolicyList> list;
  const NrvFire::FWSTATUS listed =
      m_policyManager->GetExistingPolicyList(NrvFire::FW_POLICY_TYPE_STREAM, list.Receive());
  // The dump is the debug log's (plugin_log.h), never the journal's: it is
  // the plug-in's own workings, written at every start.
  if (listed != 0 || !list) {
    plugin_log::Error(L"GetExistingPolicyList returned error", listed);
    plugin_log::Status(L"No Rules Found!");
    return;
  }
  const std::uint32_t count = list->GetCount();
  if (count == 0) {
    plugin_log::Status(L"There are no FW_POLICY_TYPE_STREAM policies.");
  } else if (count == 1) {
    plugin_log::Status(L"There is one FW_POLICY_TYPE_STREAM policy.");
  } else {
    plugin_log::Status(L"There are " + std::to_wstring(count) + L" FW_POLICY_TYPE_STREAM policies.");
  }
  plugin_log::Status(L"====================================");
  for (std::uint32_t i = 0; i < count; ++i) {
    GUID policyId{};
    if (list->GetPolicyId(i, &policyId) != 0) break;
    platform::RefPtr<NrvFire::IPolicy> policy;
    const NrvFire::FWSTATUS fetched = m_policyManager->GetExistingPolicy(policyId, policy.Receive());
    if (fetched != 0 || !policy) {
      plugin_log::Error(L"Error from GetExistingPolicy!", fetched);
      break;
    }
    for (std::uint32_t rule = 0; rule < policy->GetRuleCount(); ++rule) {
      plugin_log::Status(L"Rule Name: " + policy->GetRuleName(rule));
    }
  }
}

NrvFire::IPyrolithControl* CPyrolithRegistration::Control() const {
  std::lock_guard guard(m_lock);
  return m_control.Get();
}

std::vector<std::wstring> CPyrolithRegistration::IgnoredSigners() const {
  std::lock_guard guard(m_lock);
  return m_ignoredSigners;
}

}  // namespace core::service
