#include "platform/nrvfire/engine/call_gate.h"

#include <algorithm>
#include <vector>

namespace platform::nrvfire {
namespace {

// The gates the calling thread is inside, innermost last.
thread_local std::vector<const CallGate*> t_entered;

}  // namespace

bool CallGate::Enter() {
  std::lock_guard lock(mutex_);
  if (closed_.load()) return false;
  ++active_;
  t_entered.push_back(this);
  return true;
}

void CallGate::Leave() {
  const auto it = std::find(t_entered.rbegin(), t_entered.rend(), this);
  if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
  // Notified under the lock: the waiter may free the gate once it returns.
  std::lock_guard lock(mutex_);
  --active_;
  idle_.notify_all();
}

void CallGate::Close() {
  std::lock_guard lock(mutex_);
  closed_.store(true);
}

void CallGate::WaitIdle() {
  const auto own = static_cast<int>(std::count(t_entered.begin(), t_entered.end(), this));
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return active_ <= own; });
}

bool CallGate::InAnyCall() { return !t_entered.empty(); }

}  // namespace platform::nrvfire
