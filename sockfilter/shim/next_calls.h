// The next implementation of each call the library interposes (libc's, or
// another preloaded library's), found with dlsym(RTLD_NEXT) on first use and
// kept. A call whose next implementation cannot be found fails with ENOSYS.
#pragma once

#include <dlfcn.h>

#include <atomic>

namespace sockfilter {

template <typename Function>
Function NextCall(std::atomic<Function>& slot, const char* name) {
  Function next = slot.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    slot.store(next, std::memory_order_release);
  }
  return next;
}

}  // namespace sockfilter
