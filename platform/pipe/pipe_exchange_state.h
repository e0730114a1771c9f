// The state behind a PipeExchangeLoop: the loop, the exchanges it carries,
// the kept connections and the lists of exchanges that askers' reactors
// await. Shared by the loop's files (pipe_exchange_loop.cpp, the state's
// own, and its reactors' classes); nothing outside platform/pipe includes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/base/frame_cache.h"
#include "platform/base/thread_reactor.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"

namespace platform::pipe {

// The exchanges, as a part of the loop with raw registrations (an asker's
// thread registers the exchange it sent); the loop thread's own but for
// what `lock` guards.
struct PipeExchangeLoop::State final : EventLoop::IoHandler, EventLoop::Part {
  // An exchange in a reactors' list (pipe_exchange_on_reactor.h).
  class OnReactor;
  // An exchange whose answer the asker's reactor awaits
  // (pipe_reactor_exchange.cpp).
  class ReactorExchange;
  // A kept connection that stays with one reactor (pipe_reactor_line.cpp).
  class ReactorLine;

  using Clock = std::chrono::steady_clock;
  // Busy servers are tried again after a short nap, backing off, as the
  // waiting connect does.
  static constexpr auto kFirstNap = std::chrono::milliseconds(5);
  static constexpr auto kLongestNap = std::chrono::milliseconds(100);
  // The loop whose exchange's callback this thread runs on a reactor now: a
  // Stop from within that callback must not wait for the callback itself.
  static inline thread_local const void* t_reactorCallbackOf = nullptr;

  // Closes an exchange's connection and forgets its number.
  static void CloseConnection(int& fd) { platform::UniqueFd{std::exchange(fd, -1)}.Reset(); }
  // Reads what `fd` has towards the answer in `decoder`. False while more is
  // to come; true once the exchange ends, with `result` saying how.
  static bool ReadAnswer(int fd, FrameDecoder& decoder, PipeResult& result, std::string* readAhead = nullptr);

  struct Exchange {
    // One a question: its memory is kept by the thread that ends it for
    // the next one, as a loop asks and ends many (no allocator call).
    static void* operator new(std::size_t size) { return FrameCache::Take(size); }
    static void operator delete(void* block, std::size_t size) noexcept { FrameCache::Give(block, size); }

    std::uint64_t id = 0;
    // Null when the name did not resolve (`early` says why).
    std::shared_ptr<const PipeAddress> address;
    std::array<char, kFrameHeaderSize> header{};
    // The request's bytes: its own, or shared with the asker, who keeps
    // them for a later try; let go of once written whole.
    std::string request;
    std::shared_ptr<const std::string> shared;
    const std::string& Body() const { return shared ? *shared : request; }
    void DropBody() {
      std::string().swap(request);
      shared.reset();
    }
    std::size_t sent = 0;  // of header and request together
    ExchangeOptions options;
    ExchangeDone done;
    // Read by Stop or CancelAll on another thread as they claim the
    // exchange, while its reactor marks it written.
    std::atomic<ExchangeStage> stage{ExchangeStage::Connect};
    // Connect: set once the server was found busy; tries go on until then.
    bool waitingForBusy = false;
    Clock::time_point busyUntil;
    Clock::time_point nextTry;
    Clock::duration nap = kFirstNap;
    int fd = -1;
    // The loop's epoll registration of `fd` is one-shot: set while it may
    // still report, cleared once it did. A descriptor whose registration has
    // reported is closed without EPOLL_CTL_DEL: it is ours alone
    // (close-on-exec, never duplicated), so closing it ends the registration,
    // and should a forked child still hold it for a moment, the spent
    // registration stays silent.
    bool registered = false;
    bool armed = false;
    std::optional<FrameDecoder> decoder;
    // Set when the asker's own try (see Begin) failed after it connected:
    // the loop ends the exchange with it.
    PipeResult early = PipeResult::Ok;
    // `fd` is a kept connection, used before.
    bool reused = false;
    // Carried again after the reactor's kept connection it was queued on
    // broke before any of it went out: it is not carried again a second time.
    bool carriedAgain = false;
    // Pipelined requests (BeginTogether): the callbacks of the answers after
    // the one `done` waits for, in order, and the bytes read past that
    // answer.
    std::vector<ExchangeDone> then;
    std::string readAhead;
  };
  // Ends the exchange's asker, and those of its pipelined requests still
  // without an answer, with `result`.
  static void EndAll(Exchange& exchange, PipeResult result, ExchangeStage stage, std::string answer = {}) {
    exchange.done(result, stage, std::move(answer));
    for (ExchangeDone& next : exchange.then) next(result, stage, {});
    exchange.then.clear();
  }
  // Whether a reused connection that failed while sending may be replaced:
  // nothing of a pipelined exchange may have gone out, as its first request
  // may be whole at the server.
  static bool MayResend(const Exchange& exchange) { return exchange.then.empty() || exchange.sent == 0; }
  // A connection kept between exchanges, with whether the loop's epoll
  // still holds its (spent) registration.
  struct Kept {
    UniqueFd fd;
    bool registered = false;
    Clock::time_point since;
  };
  EventLoop loop;

  std::mutex lock;  // guards the four below
  // Kept connections by socket path, the most recent last.
  std::map<std::string, std::vector<Kept>, std::less<>> kept;
  bool running = false;
  bool stopping = false;
  std::vector<std::unique_ptr<Exchange>> incoming;
  // Exchanges whose answer an asker's reactor awaits, until one side claims
  // their end: the reactor with the answer, or Stop or CancelAll. Lists
  // through the exchanges themselves, each in the order of its ids (each
  // gets its id as it joins, under its list's lock): joining and leaving
  // allocate nothing. One list per reactor thread (a few threads share one
  // when there are many): every kept-alive question joins and leaves one,
  // and with one list for all the reactors queued on its lock. Stop and
  // CancelAll take each list's lock in turn, after `lock`, never before it.
  struct alignas(64) ReactorList {
    std::mutex lock;
    OnReactor* first = nullptr;
    OnReactor* last = nullptr;
  };
  static constexpr std::size_t kReactorLists = 16;
  std::array<ReactorList, kReactorLists> onReactors;
  ReactorList& OwnReactorList() {
    static std::atomic<std::size_t> s_threads{0};
    static thread_local const std::size_t t_list = s_threads.fetch_add(1) % kReactorLists;
    return onReactors[t_list];
  }
  // Their callbacks running now on reactors; Stop, once it waits for them
  // (stopWaiting), is told when the last ends. Atomics, so that the end of a
  // callback takes no lock unless Stop waits.
  std::atomic<int> reactorCalls{0};
  std::atomic<bool> stopWaiting{false};
  std::condition_variable reactorCallsDone;
  // running && !stopping, readable without the lock: a hint for the callers'
  // fast paths, which check again under the lock where it matters. Stop
  // clears it before it claims the reactors' lists, so that one that joins
  // a list after Stop looked at it sees it cleared under that list's lock.
  std::atomic<bool> open{false};
  std::uint64_t cancelBefore = 0;  // exchanges with a smaller id are cancelled; under `lock`
  // Given under `lock` to the loop's exchanges, under its list's lock to a
  // reactor's.
  std::atomic<std::uint64_t> nextId{1};
  // Until when the loop sleeps; min() while it is awake (it then looks at
  // what came in before it sleeps again).
  Clock::time_point sleepUntil = Clock::time_point::min();

  // The loop thread's own.
  std::map<std::uint64_t, std::unique_ptr<Exchange>> active;
  std::uint64_t cancelledBefore = 0;  // the last CancelAll the loop acted on
  std::uint64_t firstUnseen = 0;      // the first id begun after the loop last looked

  void Wake() { loop.Wake(); }

  // The loop's.
  void OnRound(bool idle) override;
  Clock::time_point NextDue() override;
  void OnStopping() override;
  void OnIo(std::uint64_t id, std::uint32_t events) override;

  // Ends the exchange: out of the table and of epoll first, so that the
  // callback may begin another at once.
  void Finish(std::uint64_t id, PipeResult result, std::string answer = {});
  // Arms the exchange's one-shot registration for `events` (registering it
  // first when it is not), unless it is armed already; false when the
  // system refuses.
  bool Arm(Exchange& exchange, std::uint32_t events);
  void Receive(Exchange& exchange);
  void Send(Exchange& exchange);
  // One connect try; the exchange goes on to sending, waits for its next
  // try, or ends.
  void TryConnect(Exchange& exchange);
  void StartExchange(std::unique_ptr<Exchange> exchange);

  // Resolves, connects and sends on the calling thread when the server
  // takes the connection at once; otherwise leaves the exchange as it was.
  void TryStartHere(Exchange& exchange);
  // Puts a kept connection of the exchange's pipe in `exchange` (stage
  // Send); false when there is none.
  bool TakeKept(Exchange& exchange);
  // Keeps the exchange's connection after its whole answer, or closes it.
  void GiveKept(Exchange& exchange);
  // Closes the kept connections of the exchange's pipe.
  void DropKept(const Exchange& exchange);
  // A reused connection that failed before its request was whole: back to
  // Connect with nothing sent, its pipe's kept ones dropped. False (nothing
  // changed) when the exchange is not such a one.
  bool ForgetReused(Exchange& exchange);
  // Takes the ends of the reactors' exchanges with an id below `before`
  // (all: 0) away from the reactors. Under `lock`.
  std::vector<std::unique_ptr<Exchange>> ClaimOnReactorsLocked(std::uint64_t before);
  // Puts `exchange` at the end of the calling reactor's list with the next
  // id, unless the loop stops (false, and nothing changed).
  bool ListOnReactors(OnReactor& exchange);
  // Takes `exchange` out of its list (false when it was no longer there).
  // Under its list's lock (OnReactor::ListLock).
  static bool UnlistOnReactorsLocked(OnReactor& exchange);
  // Runs `call` (an exchange's callbacks) on the thread of the reactor
  // that carried the exchange; Stop waits for it (`reactorCalls` was
  // counted up for it under the lock).
  template <typename Call>
  void RunCounted(Call&& call) {
    {
      const void* const outer = std::exchange(t_reactorCallbackOf, this);
      call();
      t_reactorCallbackOf = outer;
    }
    if (reactorCalls.fetch_sub(1) == 1 && stopWaiting.load()) {
      std::lock_guard guard(lock);
      reactorCallsDone.notify_all();
    }
  }
  // Begin's part once the exchange holds its request.
  static void BeginOne(const std::shared_ptr<State>& state, std::wstring_view name,
                       std::unique_ptr<Exchange> exchange, const ExchangeOptions& options, ExchangeDone done);
  // Connects and sends `exchange` (made by Begin or BeginTogether) on the
  // asker's thread or on the loop.
  static void Carry(const std::shared_ptr<State>& state, std::wstring_view name, std::unique_ptr<Exchange> exchange);
  // Carry, for an exchange whose address is resolved (or failed to).
  static void CarryResolved(const std::shared_ptr<State>& state, std::unique_ptr<Exchange> exchange);

  // Queues a resolved keepConnection exchange on a kept connection of
  // `reactor`'s for this round (ReactorLine); false (and `exchange`
  // untouched) when there is none and none can be made at once.
  static bool TakeOnReactorLine(const std::shared_ptr<State>& state, ThreadReactor& reactor,
                                std::unique_ptr<Exchange>& exchange);
  // Hands an exchange sent whole to `reactor`, which awaits its answer
  // (ReactorExchange): null once it took it; the exchange back when the
  // reactor refuses or the loop stops.
  static std::unique_ptr<Exchange> AwaitOnReactor(const std::shared_ptr<State>& state, ThreadReactor& reactor,
                                                  std::unique_ptr<Exchange> exchange);
  // For Stop, under `lock`: hangs up the reactors' kept connections, so that
  // each reactor ends its own when it next looks.
  void HangUpLinesLocked();

  // The reactors' kept connections (ReactorLine), so that Stop can hang
  // them up; under `lock`.
  std::vector<ReactorLine*> lines;
};

}  // namespace platform::pipe
