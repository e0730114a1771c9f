// The engine's factory and control objects (platform/nrvfire/fw_control.h)
// and its process information service (fw_process_info.h).
#pragma once

#include <memory>

#include "platform/nrvfire/fw_control.h"

namespace platform::nrvfire {

class EngineCore;

// A new factory over `core`, holding one reference.
NrvFire::IRegisterPointProduct* NewPointProductFactory(std::shared_ptr<EngineCore> core);

}  // namespace platform::nrvfire
