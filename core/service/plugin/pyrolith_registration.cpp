#include "core/service/plugin/pyrolith_registration.h"

#include <cstdio>
#include <utility>

#include "common/loader/platform_library_loader.h"
#include "core/service/plugin/plugin_log.h"
#include "core/service/plugin/pyrolith_ids.h"
#include "platform/nrvfire/fw_ids.h"

namespace core::service {
namespace {

constexpr std::int32_t kFactoryUnavailable = static_cast<std::int32_t>(0x80000001u);

template <typename T>
void ReleaseAndForget(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

void WriteOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

HRESULT LoadPointProductFactory(NrvFire::IRegisterPointProduct** factory) {
  void* object = nullptr;
  const HRESULT result = common::loader::NotComDllGetInterface(
      NrvFire::kControlLibraryName, NrvFire::kRegisterPointProductInterface, &object, nullptr);
  *factory = result == 0 ? static_cast<NrvFire::IRegisterPointProduct*>(object) : nullptr;
  return result;
}

CPyrolithRegistration::CPyrolithRegistration(PointProductFactorySource source)
    : source_(source ? std::move(source) : PointProductFactorySource(LoadPointProductFactory)) {}

CPyrolithRegistration::~CPyrolithRegistration() {
  std::lock_guard guard(lock_);
  ReleaseAndForget(ruleBuilder_);
  ReleaseAndForget(policyBuilder_);
  ReleaseAndForget(policyManager_);
  ReleaseAndForget(control_);
  // The factory is kept while the point product is registered; its
  // reference would otherwise leak with every start of the plug-in.
  ReleaseAndForget(factory_);
}

std::int32_t CPyrolithRegistration::RegisterPointProduct() {
  std::lock_guard guard(lock_);
  ReleaseAndForget(factory_);
  NrvFire::IRegisterPointProduct* factory = nullptr;
  const HRESULT loaded = source_(&factory);
  if (loaded != 0 || factory == nullptr) {
    plugin_log::Error(L"Error from PyrolithRegisterPointProductCreate.", static_cast<DWORD>(loaded));
    return kFactoryUnavailable;
  }
  factory_ = factory;

  NrvFire::IPyrolithControl* control = nullptr;
  const NrvFire::FWSTATUS registered = factory_->RegisterPointProduct(&control, kPointProductClassId, kPointProductId);
  if (registered != 0) {
    plugin_log::Error(L"Error from PyrolithRegisterPointProduct", registered);
    ReleaseAndForget(factory_);
    return registered;
  }
  control_ = control;
  plugin_log::Status(L"Pyrolith Registered successfully.");

  NrvFire::IPolicyManager* manager = nullptr;
  const NrvFire::FWSTATUS gotManager = control_->GetPolicyManager(&manager, kPolicyManagerIid);
  if (gotManager != 0) {
    plugin_log::Error(L"Error retrieving policy manager API", gotManager);
    ReleaseAndForget(factory_);
    return 0;
  }
  policyManager_ = manager;
  plugin_log::Status(L"Retrieved policy manager API successfully.");

  NrvFire::IPolicyBuilder* builder = nullptr;
  const NrvFire::FWSTATUS gotBuilder = policyManager_->CreatePolicyBuilder(&builder);
  if (gotBuilder != 0) {
    plugin_log::Error(L"Failed to create policy builder", gotBuilder);
  } else {
    policyBuilder_ = builder;
    policyBuilder_->SetPolicyId(kCorePolicyId, NrvFire::FW_POLICY_TYPE_STREAM);
    policyBuilder_->SetPolicyState(1, 0);
    policyBuilder_->SetPolicyPriority(0);
    policyBuilder_->SetPolicyDefaultAction(NrvFire::FW_ACTION_INVALID, 0);
  }
  return 0;
}

std::int32_t CPyrolithRegistration::UnregisterPointProduct() {
  std::lock_guard guard(lock_);
  if (policyManager_ != nullptr) {
    policyManager_->DeletePolicy(kCorePolicyId);
    ReleaseAndForget(policyManager_);
    plugin_log::Error(L"PolicyManager Released", 0);
  }
  if (control_ != nullptr) {
    control_->UnregisterById(kPointProductId);
    ReleaseAndForget(control_);
    plugin_log::Error(L"Control Released", 0);
  }
  return 0;
}

void CPyrolithRegistration::AddIgnoredSigner(std::wstring_view name) {
  std::lock_guard guard(lock_);
  ignoredSigners_.emplace_back(name);
  AddCoreServiceRuleLocked(RuleMode::UpdateStored);
}

void CPyrolithRegistration::DumpRules() {
  std::lock_guard guard(lock_);
  DumpRulesLocked();
}

void CPyrolithRegistration::DumpRulesLocked() {
  plugin_log::Status(L"Dumping Pyrolith Rules:");
  if (policyManager_ == nullptr) return;
  NrvFire::IPolicyList* list = nullptr;
  const NrvFire::FWSTATUS listed = policyManager_->GetExistingPolicyList(NrvFire::FW_POLICY_TYPE_STREAM, &list);
  if (listed != 0 || list == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "GetExistingPolicyList returned error 0x%X!\n", static_cast<unsigned>(listed));
    WriteOut(text);
    plugin_log::Status(L"No Rules Found!");
    return;
  }
  const std::uint32_t count = list->GetCount();
  char text[96];
  if (count == 0) {
    std::snprintf(text, sizeof text, "There are no %s policies.\n", "FW_POLICY_TYPE_STREAM");
  } else if (count == 1) {
    std::snprintf(text, sizeof text, "There is one %s policy.\n", "FW_POLICY_TYPE_STREAM");
  } else {
    std::snprintf(text, sizeof text, "There are %d %s policies.\n", static_cast<int>(count), "FW_POLICY_TYPE_STREAM");
  }
  WriteOut(text);
  WriteOut("====================================\n");
  for (std::uint32_t i = 0; i < count; ++i) {
    GUID policyId{};
    if (list->GetPolicyId(i, &policyId) != 0) break;
    NrvFire::IPolicy* policy = nullptr;
    const NrvFire::FWSTATUS fetched = policyManager_->GetExistingPolicy(policyId, &policy);
    if (fetched != 0 || policy == nullptr) {
      plugin_log::Error(L"Error from GetExistingPolicy!", fetched);
      break;
    }
    for (std::uint32_t rule = 0; rule < policy->GetRuleCount(); ++rule) {
      plugin_log::Status(L"Rule Name: " + policy->GetRuleName(rule));
    }
    policy->Release();
  }
  list->Release();
}

NrvFire::IPyrolithControl* CPyrolithRegistration::Control() const {
  std::lock_guard guard(lock_);
  return control_;
}

std::vector<std::wstring> CPyrolithRegistration::IgnoredSigners() const {
  std::lock_guard guard(lock_);
  return ignoredSigners_;
}

}  // namespace core::service
