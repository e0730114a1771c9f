#include "platform/nrvfire/engine/call_gate.h"

#include <algorithm>
#include <vector>

namespace platform::nrvfire {
namespace {

// The gates the calling thread is inside, innermost last.
thread_local std::vector<const CallGate*> t_entered;

}  // namespace

bool CallGate::Enter() {
  std::uint64_t state = m_state.load();
  do {
    if ((state & kClosed) != 0) return false;
  } while (!m_state.compare_exchange_weak(state, state + kOneCall));
  t_entered.push_back(this);
  return true;
}

void CallGate::Leave() {
  const auto it = std::find(t_entered.rbegin(), t_entered.rend(), this);
  if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
  // While the gate is open nobody waits: the call leaves without the lock.
  // A close that comes in between makes the exchange fail, and the call
  // then leaves the closed way.
  std::uint64_t state = m_state.load();
  while ((state & kClosed) == 0) {
    if (m_state.compare_exchange_weak(state, state - kOneCall)) return;
  }
  // Counted down and notified under the lock: the waiter checks under it,
  // so it misses no leave, and may free the gate once it returns.
  std::lock_guard lock(m_mutex);
  m_state.fetch_sub(kOneCall);
  m_idle.notify_all();
}

void CallGate::Close() {
  std::lock_guard lock(m_mutex);
  m_state.fetch_or(kClosed);
}

void CallGate::WaitIdle() {
  const auto own = static_cast<std::uint64_t>(std::count(t_entered.begin(), t_entered.end(), this));
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [&] { return m_state.load() / kOneCall <= own; });
}

bool CallGate::InAnyCall() { return !t_entered.empty(); }

}  // namespace platform::nrvfire
