// What every object the engine hands out shares: a reference count in the
// platform's way (one reference per handing out, `delete this` at the last
// Release), and calls that never let an exception out.
#pragma once

#include <new>

#include "platform/base/ref_counted.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

// Runs `body` (which returns an FWSTATUS) with exceptions turned into
// results.
template <typename Body>
NrvFire::FWSTATUS Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NrvFire::FWSTATUS_OUT_OF_MEMORY;
  } catch (...) {
    return NrvFire::FWSTATUS_FAILURE;
  }
}

}  // namespace platform::nrvfire
