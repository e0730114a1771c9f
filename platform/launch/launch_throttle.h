// Keeps the service from starting a user's program over and over: at most
// one start per user within an interval, however many callers retry.
//
// Questions to a user's client retry, and each retry may try to start the
// client again; when the client cannot come up (it fails at start, or the
// user's desktop is not ready), those retries would otherwise start a new
// process each time. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace platform::launch {

class LaunchThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LaunchThrottle(std::chrono::milliseconds interval) : m_interval(interval) {}

  // True, and the start recorded at `now`, when no start of `uid` was
  // recorded within the interval before `now`.
  bool TryStart(std::uint32_t uid, Clock::time_point now);
  // Forgets every recorded start.
  void Reset();

 private:
  const std::chrono::milliseconds m_interval;
  std::mutex m_lock;
  std::map<std::uint32_t, Clock::time_point> m_lastStart;
};

}  // namespace platform::launch
