// CPyrolithRegistration: the core as a point product of the firewall engine.
// It obtains the engine's factory through the platform-library loader,
// registers the point product, and builds and stores the core's stream
// policy: three rules that let system traffic pass (the service host's
// name-resolution and discovery ports, SMB over NetBIOS, the system
// accounts) and one that hands every other program's TCP connections to the
// stream inspector, except programs signed by the maker or by a signer the
// client named (AddIgnoredSigner). At stop it deletes the policy and
// unregisters the point product.
//
// Every step logs its failure to the core debug log and the caller goes on;
// nothing throws.
//
// Threads: the plug-in's thread registers and unregisters, the request
// pipe's thread adds ignored signers, possibly at the same time. One lock
// guards the engine objects and the signer list; engine calls are made under
// it, and the engine does not call back into this object.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ref_ptr.h"
#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_policy.h"

namespace core::service {

// Hands out the engine's point-product factory, one reference for the
// caller: 0, or the loader's error with `*factory` null.
using PointProductFactorySource = std::function<HRESULT(NrvFire::IRegisterPointProduct** factory)>;

// The factory of the control library "nrvfwctl.dll" through the
// platform-library loader.
HRESULT LoadPointProductFactory(NrvFire::IRegisterPointProduct** factory);

// The signer pattern of the maker's own programs; always the core-service
// rule's first signer.
inline constexpr const wchar_t* kMakerSignerPattern = L"*Norvane*";

class CPyrolithRegistration {
 public:
  // With the loader's factory, or `source` when it is given.
  explicit CPyrolithRegistration(PointProductFactorySource source = nullptr);
  // Releases the rule builder, the policy builder, the policy manager, the
  // control object and the factory, those it still holds, in this order.
  ~CPyrolithRegistration();
  CPyrolithRegistration(const CPyrolithRegistration&) = delete;
  CPyrolithRegistration& operator=(const CPyrolithRegistration&) = delete;

  // Registers the point product and prepares the policy builder. 0x80000001
  // when the factory cannot be had; the engine's result when it refuses the
  // point product; 0 otherwise, also when the policy manager or the policy
  // builder cannot be had (the rules step then finds them missing).
  std::int32_t RegisterPointProduct();
  // Builds the four rules into the policy and stores it. False when the
  // point product is not fully registered, no rule builder can be had or
  // the engine refuses the policy; a single rule that fails does not stop
  // the others.
  bool CreateRules();
  // Deletes the policy and unregisters the point product, releasing the
  // policy manager and the control object; always 0. The factory is kept.
  std::int32_t UnregisterPointProduct();
  // Stores `name` and rewrites the stored policy's core-service rule with
  // the maker's pattern and every name stored so far, in order. Before the
  // rules exist only the name is stored (logged).
  void AddIgnoredSigner(std::wstring_view name);
  // Logs the names of the rules of every stored stream policy; the counts go
  // to the standard output.
  void DumpRules();

  // The engine's control object while the point product is registered;
  // owned by this object.
  NrvFire::IPyrolithControl* Control() const;
  std::vector<std::wstring> IgnoredSigners() const;

 private:
  enum class RuleMode { AddToPolicy, UpdateStored };

  bool CreateRulesLocked();
  void DumpRulesLocked();
  bool AddSvchostExclusionLocked();
  bool AddNetBiosExclusionLocked();
  bool AddUserSidIgnoreLocked();
  bool AddCoreServiceRuleLocked(RuleMode mode);
  // Resets the rule builder and begins the rule with its name, flags and
  // action; false (logged) when there is no builder or the rule cannot be
  // created.
  bool BeginRuleLocked(const GUID& ruleId, const wchar_t* name, NrvFire::FW_ACTION action,
                       const wchar_t* noBuilderLine, const wchar_t* createFailureLine, bool needsStoredPolicy);
  bool FinishRuleLocked(RuleMode mode);

  const PointProductFactorySource m_source;

  mutable std::mutex m_lock;
  std::vector<std::wstring> m_ignoredSigners;  // in the order added; never shortened
  platform::RefPtr<NrvFire::IRegisterPointProduct> m_factory;
  platform::RefPtr<NrvFire::IPyrolithControl> m_control;
  platform::RefPtr<NrvFire::IPolicyManager> m_policyManager;
  platform::RefPtr<NrvFire::IPolicyBuilder> m_policyBuilder;
  platform::RefPtr<NrvFire::IRuleBuilder> m_ruleBuilder;
};

}  // namespace core::service
