// Decision<T>: one decision of a user's filter, written once as a coroutine.
// Where it needs an answer it has to wait for (a question to the user's
// client, a look-up that blocks), it awaits one of its road's steps
// (decision_road.h); on a thread that may wait those steps are plain waited
// calls, and on an event loop they suspend the decision until the answer
// comes, as a proxy's authorisation filter stops iteration and continues on
// the answer.
//
// A Decision is started lazily. Awaited from another Decision, it runs as a
// nested call and hands its value back. At the top, its caller either waits
// for it (RunWaited) or starts it (Start): Start gives the value when the
// decision ended before it returned (the usual case: nothing was asked, or
// the answer came at once), else nothing, and the caller then hands it the
// continuation (Then), which runs exactly once on whatever thread the
// decision ends on. One flag tells which of the two came first, so an answer
// that comes between Start and Then is neither lost nor run twice.
//
// A decision that Start left running must be given Then; the frame then
// owns itself until it ends.
//
// GCC 12 miscompiles a co_await inside an if's condition (the branch taken
// is wrong, or the frame is resumed at a bad point): await into a local
// first, then test it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/frame_cache.h"

namespace core::service {

template <typename T>
class [[nodiscard]] Decision {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // Who ends a top-level decision's frame: the caller, or the frame itself
  // once it has its continuation.
  enum class Owner : int { Caller, Detached, Finished };

  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;  // the awaiting decision, if nested
    std::function<void(T)> done;           // the top-level continuation (Then)
    std::atomic<Owner> owner{Owner::Caller};

    // A loop's decisions start and end many frames per request: their
    // memory is kept by the thread for the next ones.
    static void* operator new(std::size_t size) { return platform::FrameCache::Take(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { platform::FrameCache::Give(frame, size); }

    Decision get_return_object() { return Decision(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalStep {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(Handle self) noexcept {
        promise_type& promise = self.promise();
        if (promise.continuation) return promise.continuation;
        // Top level: whoever of the caller (Then) and this end comes second
        // runs the continuation and ends the frame.
        if (promise.owner.exchange(Owner::Finished) == Owner::Detached) {
          std::function<void(T)> done = std::move(promise.done);
          T value = std::move(*promise.value);
          self.destroy();
          done(std::move(value));
        }
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalStep final_suspend() noexcept { return {}; }
    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
    // Decisions do not throw; one that did could leave a connection waiting
    // for ever.
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Decision(Decision&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  Decision& operator=(Decision&&) = delete;
  Decision(const Decision&) = delete;
  ~Decision() {
    if (m_handle) m_handle.destroy();
  }

  // Runs the decision on the calling thread until it ends or waits for an
  // answer: its value when it ended, else nothing (call Then).
  std::optional<T> Start() {
    m_handle.resume();
    if (m_handle.promise().owner.load() != Owner::Finished) return std::nullopt;
    return TakeValue();
  }

  // For a decision that Start left running: `done` gets its value exactly
  // once, at once when it has ended meanwhile.
  void Then(std::function<void(T)> done) {
    Handle handle = std::exchange(m_handle, {});
    handle.promise().done = std::move(done);
    if (handle.promise().owner.exchange(Owner::Detached) != Owner::Finished) return;  // the frame ends itself
    std::function<void(T)> later = std::move(handle.promise().done);
    T value = std::move(*handle.promise().value);
    handle.destroy();
    later(std::move(value));
  }

  // Awaited from another decision: runs as a nested call.
  struct Nested {
    Handle child;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() { return std::move(*child.promise().value); }
  };
  Nested operator co_await() && noexcept { return Nested{m_handle}; }

 private:
  explicit Decision(Handle handle) : m_handle(handle) {}
  T TakeValue() {
    T value = std::move(*m_handle.promise().value);
    m_handle.destroy();
    m_handle = {};
    return value;
  }

  Handle m_handle;
};

// Runs `decision` and waits for its value: for a caller that may block. On a
// road that may wait the decision ends before Start returns; otherwise this
// waits for its end.
template <typename T>
T RunWaited(Decision<T> decision) {
  if (std::optional<T> now = decision.Start()) return std::move(*now);
  struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<T> value;
  };
  auto ended = std::make_shared<Ended>();
  decision.Then([ended](T value) {
    std::lock_guard guard(ended->lock);
    ended->value.emplace(std::move(value));
    ended->changed.notify_all();
  });
  std::unique_lock guard(ended->lock);
  ended->changed.wait(guard, [&] { return ended->value.has_value(); });
  return std::move(*ended->value);
}

}  // namespace core::service
