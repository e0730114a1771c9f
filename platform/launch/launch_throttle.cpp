#include "platform/launch/launch_throttle.h"

namespace platform::launch {

bool LaunchThrottle::TryStart(std::uint32_t uid, Clock::time_point now) {
  std::lock_guard guard(m_lock);
  auto it = m_lastStart.find(uid);
  if (it != m_lastStart.end() && now >= it->second && now - it->second < m_interval) return false;
  m_lastStart[uid] = now;
  return true;
}

void LaunchThrottle::Reset() {
  std::lock_guard guard(m_lock);
  m_lastStart.clear();
}

}  // namespace platform::launch
