#include "platform/launch/launch_throttle.h"

namespace platform::launch {

bool LaunchThrottle::TryStart(std::uint32_t uid, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = lastStart_.find(uid);
  if (it != lastStart_.end() && now >= it->second && now - it->second < interval_) return false;
  lastStart_[uid] = now;
  return true;
}

void LaunchThrottle::Reset() {
  std::lock_guard guard(lock_);
  lastStart_.clear();
}

}  // namespace platform::launch
