// The engine's objects as its library hands them out: the factory of the
// interfaces "KvgControl3", "KvgControl2" and "KvgControl", its controls and
// their builders (platform/nrvkvga/kvg_control.h). Built objects are only
// ever given back to this engine's own builders and controls.
#pragma once

#include <memory>

#include "platform/nrvkvga/engine/engine.h"
#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {

// A new factory on `engine`; one reference for the caller.
NrvKvg::IKvgControlFactory* NewControlFactory(std::shared_ptr<Engine> engine);

}  // namespace platform::kvg
