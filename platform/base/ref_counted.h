// The platform's way of sharing an object handed out through an interface:
// whoever obtains it holds one reference and calls Release when done; the
// object deletes itself at the last Release.
#pragma once

#include <atomic>

#include "platform/base/win_types.h"

namespace platform {

template <typename Interface>
class RefCounted : public Interface {
 public:
  ULONG Release() final {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> m_references{1};
};

}  // namespace platform
