// DecisionRoad: where one decision of a user's filter runs, and the steps a
// decision awaits (decision.h) when it needs something that can wait.
//
// A road that may wait (the default) runs every step as a plain waited call
// on the deciding thread. A road on an event loop never waits there:
// - a question whose answer can be awaited without a thread (the site
//   question, the application question) goes out with a callback, asked
//   from the loop whose reactor the road carries (AskedFrom, handed to the
//   question), the decision stops, and the answer continues it: on that
//   loop, or on the client's own exchange loop without one;
// - something fetched elsewhere that holds no thread while it comes (a
//   server's certificate, read on a loop of its own) is begun with a
//   callback and the decision stops; the callback goes on with it, as on a
//   loop, from the thread it comes on (Fetch). A decision that had moved
//   off its loop leaves the user's decision worker meanwhile, so one slow
//   server holds up none of the user's other decisions;
// - anything else that can wait (other questions, the first refresh of the
//   lists) first moves the rest of the decision to a thread that may wait
//   (MoveOffLoop: the user's decision worker); from there the road may
//   wait.
// What leaves the loop is decided by the decision's own body at the point
// it needs it, not guessed beforehand.
#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/service/client/client_question.h"
#include "core/service/filter/filter_log.h"
#include "platform/base/thread_reactor.h"

namespace core::service {

// The host of a loop's decisions: takes the rest of a decision to a thread
// that may wait.
class IDecisionMover {
 public:
  // Runs `rest` once: with true on a thread that may wait (the user's
  // decision worker for `userKey`), or with false when it will not run
  // there (a full queue, a stop), then on any thread, perhaps at once. A
  // decision given false ends without waiting.
  virtual void MoveToWaitingThread(const std::wstring& userKey, std::function<void(bool run)> rest) = 0;

 protected:
  ~IDecisionMover() = default;
};

class DecisionRoad {
 public:
  // A road that may wait.
  DecisionRoad() = default;
  // A road on an event loop: `mover` takes what must wait off it, for the
  // user `userKey` (which must outlive the decision); `reactor` is the
  // loop's, where an answer is awaited (null: the client's exchange loop).
  DecisionRoad(IDecisionMover* mover, const std::wstring* userKey, platform::ThreadReactor* reactor)
      : m_mover(mover), m_userKey(userKey), m_reactor(reactor) {}

  // True while the decision runs on an event loop: it must not wait.
  bool OnLoop() const { return m_mover != nullptr || m_stopped; }
  // The loop's reactor while on it (null: none, or off the loop): where a
  // question sent unwaited is asked from (AskedFrom::Loop), so that it is
  // carried on the loop, also one whose answer nobody reads.
  platform::ThreadReactor* Reactor() const { return m_reactor; }
  // True once a move off the loop was refused: the decision must end
  // without waiting, with its fail-safe verdict.
  bool Stopped() const { return m_stopped; }

  // co_await road.MoveOffLoop(): from then on the decision runs where it
  // may wait; false when it cannot get there (and at every later call): it
  // then ends without waiting.
  auto MoveOffLoop() {
    struct Step {
      DecisionRoad& road;
      bool await_ready() const noexcept { return road.m_mover == nullptr; }
      void await_suspend(std::coroutine_handle<> decision) {
        IDecisionMover* mover = std::exchange(road.m_mover, nullptr);
        road.m_movedBy = mover;
        road.m_reactor = nullptr;
        DecisionRoad* moved = &road;
        mover->MoveToWaitingThread(*road.m_userKey, [moved, decision](bool ran) {
          moved->m_stopped = !ran;
          const DecisionLogScope logScope;
          decision.resume();
        });
      }
      bool await_resume() const noexcept { return !road.m_stopped; }
    };
    return Step{*this};
  }

  // co_await road.Ask<Answer>(asked, waited): the answer to one question.
  // On a thread that may wait, `waited()` gives it. On a loop,
  // `asked(from, cb)` puts the question from `from` (the road's loop, see
  // AskedFrom) with a callback `cb(Answer)` that runs exactly once (perhaps
  // before `asked` returns), and the decision goes on with the answer.
  template <typename Answer, typename Asked, typename Waited>
  auto Ask(Asked asked, Waited waited) {
    auto begin = [this, asked = std::move(asked)](auto done) mutable {
      asked(AskedFrom::Loop(m_reactor), std::move(done));
    };
    return Step<Answer, false, decltype(begin), Waited>{*this, std::move(begin), std::move(waited)};
  }

  // co_await road.Fetch<Answer>(begin, waited): something fetched elsewhere
  // that holds no thread while it comes (a server's certificate). On a
  // thread that may wait (and was never on a loop), `waited()` gives it.
  // Otherwise `begin(cb)` starts it with a callback `cb(Answer)` that runs
  // exactly once, on any thread, perhaps before `begin` returns; the
  // decision stops until then, and goes on from the callback's thread as
  // on a loop without a reactor (the thread is none of the road's loop's):
  // what must wait moves off it again. So a decision that had moved to the
  // user's decision worker does not hold it while the answer comes.
  template <typename Answer, typename Begin, typename Waited>
  auto Fetch(Begin begin, Waited waited) {
    return Step<Answer, true, Begin, Waited>{*this, std::move(begin), std::move(waited)};
  }

 private:
  // One step that may stop the decision until `begin`'s callback comes:
  // the question of Ask, or (`kFetched`) the fetch of Fetch.
  template <typename Answer, bool kFetched, typename Begin, typename Waited>
  struct Step {
    DecisionRoad& road;
    Begin begin;
    Waited waited;
    std::optional<Answer> answer{};
    std::coroutine_handle<> decision{};
    std::atomic<bool> metOnce{false};  // set by the first of the answer and the suspension

    bool await_ready() {
      if (road.OnLoop() || (kFetched && road.m_movedBy != nullptr)) return false;
      answer.emplace(waited());
      return true;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      decision = handle;
      begin([this](Answer given) {
        answer.emplace(std::move(given));
        if (!metOnce.exchange(true)) return;  // came before `begin` returned: goes on there
        if constexpr (kFetched) road.ComeBackOnLoop();
        const DecisionLogScope logScope;
        decision.resume();
      });
      return !metOnce.exchange(true);
    }
    Answer await_resume() { return std::move(*answer); }
  };

  // A fetch's answer came on a thread of its own: the decision goes on
  // there as on a loop without a reactor (unless a move off the loop was
  // refused: it then ends without waiting as it would have).
  void ComeBackOnLoop() {
    m_reactor = nullptr;
    if (m_mover == nullptr && !m_stopped) m_mover = m_movedBy;
  }

  IDecisionMover* m_mover = nullptr;
  // The mover that took the decision off its loop (null: none did).
  IDecisionMover* m_movedBy = nullptr;
  const std::wstring* m_userKey = nullptr;
  platform::ThreadReactor* m_reactor = nullptr;
  bool m_stopped = false;
};

}  // namespace core::service
