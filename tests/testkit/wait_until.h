// The tests' wait for what another thread or process does and no callback
// reports: `done` is asked every `every` until it holds or `limit` has
// passed. The limit is a bound, so that a fault fails the test instead of
// hanging it, never a measure of speed: give it room for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// True once `done` held; false when `limit` passed first (`done` was asked
// once more after the limit).
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testkit
