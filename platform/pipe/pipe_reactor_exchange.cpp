#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/thread_reactor.h"
#include "platform/pipe/pipe_exchange_on_reactor.h"
#include "platform/pipe/pipe_exchange_state.h"

namespace platform::pipe {

// An exchange whose answer the asker's own reactor awaits: read and ended on
// the asker's thread, with no wake-up of the loop's. It owns itself until
// its watch ends; its end goes to whoever claims it first under the state's
// lock, so that Stop need not wait for an answer on another thread.
class PipeExchangeLoop::State::ReactorExchange final : public OnReactor, public ThreadReactor::Watcher {
 public:
  ReactorExchange(std::shared_ptr<State> state, ThreadReactor& reactor, std::unique_ptr<Exchange> exchange)
      : OnReactor(std::move(exchange)), m_state(std::move(state)), m_reactor(reactor) {}

  // Watches the answer; false (and nothing changed) when the reactor
  // refuses or the loop stops.
  bool Watch() {
    m_watch = m_reactor.Watch(m_exchange->fd, m_exchange->options.deadline, *this);
    if (m_watch == 0) return false;
    if (!m_state->ListOnReactors(*this)) {
      m_reactor.Unwatch(m_watch);
      return false;
    }
    return true;
  }

  // The exchange back, when Watch refused it.
  std::unique_ptr<Exchange> Release() { return std::move(m_exchange); }

  void OnWatch(Why why) override {
    PipeResult result = PipeResult::Cancelled;
    switch (why) {
      case Why::kReady:
        for (;;) {
          if (!ReadAnswer(m_exchange->fd, *m_exchange->decoder, result, &m_exchange->readAhead)) return;
          if (result != PipeResult::Ok || m_exchange->then.empty()) break;
          // A pipelined request's answer, and the next is read on.
          if (!Answered(m_exchange->decoder->TakeMessage())) return;
        }
        if (result == PipeResult::Ok && m_exchange->options.keepConnection) {
          // It stays open, kept: the reactor may keep its registration for
          // the next question watched there.
          m_reactor.Unwatch(m_watch, ThreadReactor::AfterRemoval::kWatchedAgain);
        } else {
          // End closes the socket at once, and it is ours alone.
          m_reactor.Unwatch(m_watch, ThreadReactor::AfterRemoval::kClosed);
        }
        break;
      case Why::kDeadline:
        result = PipeResult::TimedOut;
        break;
      case Why::kStopping:
        result = PipeResult::Cancelled;
        break;
    }
    End(result);
  }

 private:
  // Gives a pipelined request's answer to its asker on this thread, unless
  // Stop or CancelAll claimed the exchange's end (then nothing more is
  // read: false, and the watch is gone).
  bool Answered(std::string answer) {
    const std::shared_ptr<State> state = m_state;
    ExchangeDone asker;
    bool claimed = false;
    {
      std::lock_guard guard(ListLock());
      claimed = !m_listed;
      if (!claimed) {
        asker = std::exchange(m_exchange->done, std::move(m_exchange->then.front()));
        m_exchange->then.erase(m_exchange->then.begin());
        ++state->reactorCalls;
      }
    }
    if (claimed) {
      // Its askers were ended by whoever claimed it.
      m_reactor.Unwatch(m_watch, ThreadReactor::AfterRemoval::kClosed);
      CloseConnection(m_exchange->fd);
      delete this;
      return false;
    }
    state->RunCounted([&] { asker(PipeResult::Ok, ExchangeStage::Done, std::move(answer)); });
    return true;
  }

  void End(PipeResult result) {
    const std::shared_ptr<State> state = m_state;
    if (result == PipeResult::Ok) {
      state->GiveKept(*m_exchange);
    } else {
      if (m_exchange->reused) state->DropKept(*m_exchange);
      CloseConnection(m_exchange->fd);
    }
    m_exchange->fd = -1;
    bool claimed = false;
    {
      std::lock_guard guard(ListLock());
      // Not there: Stop or CancelAll claimed its end already.
      claimed = state->UnlistOnReactorsLocked(*this);
      if (claimed) ++state->reactorCalls;
    }
    // Out of the table, nobody else reaches this object any more.
    const std::unique_ptr<Exchange> exchange = std::move(m_exchange);
    delete this;
    if (!claimed) return;
    std::string answer;
    if (result == PipeResult::Ok) answer = exchange->decoder->TakeMessage();
    state->RunCounted([&] {
      EndAll(*exchange, result, result == PipeResult::Ok ? ExchangeStage::Done : exchange->stage.load(), std::move(answer));
    });
  }

  std::shared_ptr<State> m_state;
  ThreadReactor& m_reactor;
  ThreadReactor::WatchId m_watch = 0;
};

std::unique_ptr<PipeExchangeLoop::State::Exchange> PipeExchangeLoop::State::AwaitOnReactor(
    const std::shared_ptr<State>& state, ThreadReactor& reactor, std::unique_ptr<Exchange> exchange) {
  auto carried = std::make_unique<ReactorExchange>(state, reactor, std::move(exchange));
  if (carried->Watch()) {
    carried.release();  // owns itself until its watch ends
    return nullptr;
  }
  return carried->Release();
}

}  // namespace platform::pipe
