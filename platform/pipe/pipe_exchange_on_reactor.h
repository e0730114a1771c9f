// The part of an exchange that an asker's reactor carries which the
// reactors' lists (PipeExchangeLoop::State::onReactors) hold: its links and
// how its end is claimed away from the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/pipe/pipe_exchange_state.h"

namespace platform::pipe {

// An exchange that an asker's reactor carries, in a reactors' list
// (State::onReactors) until one side claims its end: the reactor with
// its answers, or Stop or CancelAll.
class PipeExchangeLoop::State::OnReactor {
 public:
  explicit OnReactor(std::unique_ptr<Exchange> exchange) : m_exchange(std::move(exchange)) {}

  std::uint64_t Id() const { return m_exchange->id; }
  void SetId(std::uint64_t id) { m_exchange->id = id; }

  // The lock of the list it joined; only once it joined one.
  std::mutex& ListLock() const { return m_list->lock; }

  // The exchange's stage and callback, once the end was claimed away
  // from the reactor. Under its list's lock.
  std::unique_ptr<Exchange> TakeLocked() {
    auto taken = std::make_unique<Exchange>();
    taken->id = m_exchange->id;
    taken->stage = m_exchange->stage.load();
    taken->done = std::move(m_exchange->done);
    taken->then = std::move(m_exchange->then);
    m_exchange->then.clear();
    taken->early = PipeResult::Cancelled;
    return taken;
  }

  std::unique_ptr<Exchange> m_exchange;
  // The list it joined, set as it joins; the links are guarded by its lock.
  ReactorList* m_list = nullptr;
  OnReactor* m_prev = nullptr;
  OnReactor* m_next = nullptr;
  bool m_listed = false;
};

}  // namespace platform::pipe
