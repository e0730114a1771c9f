// What every object the engine hands out shares: a reference count in the
// platform's way (one reference per handing out, `delete this` at the last
// Release), and calls that never let an exception out.
#pragma once

#include <atomic>
#include <new>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

template <typename Interface>
class RefCounted : public Interface {
 public:
  ULONG Release() final {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> references_{1};
};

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
