// The engine's policy objects (platform/nrvfire/fw_policy.h): the rule and
// policy builders, the stored-policy snapshots and the policy manager of one
// point product.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_policy.h"

namespace platform::nrvfire {

class EngineCore;

// A new policy manager of `owner`'s registration `serial`, holding one
// reference.
NrvFire::IPolicyManager* NewPolicyManager(std::shared_ptr<EngineCore> core, const GUID& owner, std::uint64_t serial);

}  // namespace platform::nrvfire
