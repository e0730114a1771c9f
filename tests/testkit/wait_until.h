// The tests' one wait for what another thread or process does and no
// callback or event reports: `done` is asked until it holds or `limit` has
// passed. The limit is a bound, so that a fault fails the test instead of
// hanging it, never a measure of speed: the default leaves room for a
// machine whose every core is busy, and a test that means a time of its own
// waits on an event or an injected clock instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testkit {

// How long a wait lasts before it counts as a fault.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(2);

// True once `done` held; false when `limit` passed first (`done` was asked
// once more after the limit). `done` is asked at once, then after gaps that
// double from 1 ms up to `every`: a state that comes soon is seen soon, and a
// `done` that is dear to ask (a process to run, a file to read) is not asked
// more often than `every` for long.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds gap = std::min(std::chrono::milliseconds(1), every);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(gap);
    gap = std::min(gap * 2, every);
  }
  return true;
}

}  // namespace testkit
