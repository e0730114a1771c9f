#include "platform/pipe/pipe_exchange_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/event_loop.h"
#include "platform/base/thread_reactor.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connect_attempt.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_frame_read.h"
#include "platform/pipe/pipe_name.h"

namespace platform::pipe {
namespace {

// Closes an exchange's connection and forgets its number.
void CloseConnection(int& fd) { platform::UniqueFd{std::exchange(fd, -1)}.Reset(); }

using Clock = std::chrono::steady_clock;

// Busy servers are tried again after a short nap, backing off, as the
// waiting connect does.
constexpr auto kFirstNap = std::chrono::milliseconds(5);
constexpr auto kLongestNap = std::chrono::milliseconds(100);

// The loop whose exchange's callback this thread runs on a reactor now: a
// Stop from within that callback must not wait for the callback itself.
thread_local const void* t_reactorCallbackOf = nullptr;

enum class SendOutcome { Done, Pending, Failed };

// Writes as much of the frame (`header`, then `body`) from `sent` on as the
// socket takes, both parts in one call; `failure` says why on Failed.
SendOutcome SendFrame(int fd, const std::array<char, kFrameHeaderSize>& header, const std::string& body,
                      std::size_t& sent, PipeResult& failure) {
  const std::size_t total = header.size() + body.size();
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < header.size()) {
      parts[count++] = {const_cast<char*>(header.data()) + sent, header.size() - sent};
    }
    const std::size_t bodySent = sent > header.size() ? sent - header.size() : 0;
    if (bodySent < body.size()) parts[count++] = {const_cast<char*>(body.data()) + bodySent, body.size() - bodySent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendOutcome::Pending;
    const bool hangUp = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
    failure = hangUp ? PipeResult::PeerClosed : PipeResult::IoError;
    return SendOutcome::Failed;
  }
  return SendOutcome::Done;
}

// Reads what `fd` has towards the answer in `decoder`. False while more is
// to come; true once the exchange ends, with `result` saying how.
bool ReadAnswer(int fd, FrameDecoder& decoder, PipeResult& result, std::string* readAhead = nullptr) {
  int err = 0;
  switch (detail::ReadFrame(fd, decoder, err, readAhead)) {
    case detail::FrameRead::More: return false;
    case detail::FrameRead::Closed: result = PipeResult::PeerClosed; return true;
    case detail::FrameRead::Failed:
      result = err == ECONNRESET ? PipeResult::PeerClosed : PipeResult::IoError;
      return true;
    case detail::FrameRead::Whole: break;
  }
  result = decoder.state() == FrameDecoder::State::TooLarge ? PipeResult::TooLarge : PipeResult::Ok;
  return true;
}

}  // namespace

// The exchanges, as a part of the loop with raw registrations (an asker's
// thread registers the exchange it sent); the loop thread's own but for
// what `lock` guards.
struct PipeExchangeLoop::State final : EventLoop::IoHandler, EventLoop::Part {
  class OnReactor;
  class ReactorExchange;
  class ReactorLine;
  struct Exchange {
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
  // Runs `call` (an exchange's callbacks) on the thread of `reactor`, which
  // carried the exchange: what it asks next goes on this reactor too, also
  // when the reactor's own module published it rather than ours, and Stop
  // waits for it (`reactorCalls` was counted up for it under the lock).
  template <typename Call>
  void RunCounted(ThreadReactor& reactor, Call&& call) {
    {
      const ThreadReactor::Scope here(&reactor);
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

  // The reactors' kept connections (ReactorLine), so that Stop can hang
  // them up; under `lock`.
  std::vector<ReactorLine*> lines;
};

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
          m_reactor.UnwatchToWatchAgain(m_watch);
        } else {
          // End closes the socket at once, and it is ours alone.
          m_reactor.UnwatchForClose(m_watch);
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
      m_reactor.UnwatchForClose(m_watch);
      CloseConnection(m_exchange->fd);
      delete this;
      return false;
    }
    state->RunCounted(m_reactor, [&] { asker(PipeResult::Ok, ExchangeStage::Done, std::move(answer)); });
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
    ThreadReactor& reactor = m_reactor;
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
    state->RunCounted(reactor, [&] {
      EndAll(*exchange, result, result == PipeResult::Ok ? ExchangeStage::Done : exchange->stage.load(), std::move(answer));
    });
  }

  std::shared_ptr<State> m_state;
  ThreadReactor& m_reactor;
  ThreadReactor::WatchId m_watch = 0;
};

// Kept connections that stay with one reactor (an asker's event loop), for
// the questions asked there with keepConnection. Each is watched with one
// kept watch for as long as it lives, so a question costs no epoll call;
// the questions the reactor asks in one round are written together at the
// round's end, in one write, and their answers are read as they come, as
// many in one read as have arrived. Each exchange stays its own: its own id
// in the reactors' list (Stop and CancelAll claim it as any other), its own
// deadline, its own callbacks; the server answers a connection's requests
// in order, so the answers are matched to the exchanges by their order.
//
// A round's questions go on a connection with none waiting, so that a slow
// answer holds back only the questions written together with it; past
// kMaxLines connections of a pipe on one reactor, they queue behind those
// of the connection with the fewest waiting.
//
// A connection that breaks ends what waits on it as a new one's exchange
// would end at that point: written whole, at Receive; in part, at Send (the
// askers' retries decide); not written at all (found broken before its
// turn), carried again once on a new connection. One that answers what was
// not asked, or an answer too large, is not trusted further.
class PipeExchangeLoop::State::ReactorLine final : public ThreadReactor::Watcher, public ThreadReactor::RoundEnd {
 public:
  static constexpr std::size_t kMaxLines = 16;

  // Queues `exchange` (resolved, keepConnection) on a connection of
  // `reactor`'s for this round; false (and `exchange` untouched) when there
  // is none and none can be made at once: the caller carries it its own way.
  static bool Take(const std::shared_ptr<State>& state, ThreadReactor& reactor, std::unique_ptr<Exchange>& exchange) {
    if (!reactor.KeepsWatches()) return false;
    ReactorLine* line = Find(*state, reactor, *exchange->address);
    if (line == nullptr) line = Make(state, reactor, *exchange);
    if (line == nullptr) return false;
    line->Queue(std::move(exchange));
    return true;
  }

  void OnRoundEnd() override {
    m_flushQueued = false;
    if (Flush() && !m_waiting.empty()) m_reactor.AnswerDue();
  }

  void OnWatch(Why why) override {
    switch (why) {
      case Why::kReady:
        if (!m_out.empty() && !Flush()) return;
        return ReadAnswers();
      case Why::kDeadline:
        return PassDeadlines();
      case Why::kStopping:
        m_watch = 0;  // gone with the reactor's run
        return Break(PipeResult::Cancelled, false);
    }
  }

 private:
  // An exchange on the connection: its frames run from `start` to `end` in
  // the connection's written bytes; `owed` answers are still to come.
  struct Waiting final : OnReactor {
    explicit Waiting(std::unique_ptr<Exchange> exchange) : OnReactor(std::move(exchange)) {}
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t owed = 1;
    bool timedOut = false;  // ended at its deadline: its answers are read and dropped
  };

  ReactorLine(std::shared_ptr<State> state, ThreadReactor& reactor, std::shared_ptr<const PipeAddress> address,
              int fd, bool reused)
      : m_state(std::move(state)),
        m_reactor(reactor),
        m_address(std::move(address)),
        m_path(m_address->socketPath.native()),
        m_fd(fd),
        m_reused(reused) {}

  // Whether it is a connection to `address`'s pipe. A thread keeps one
  // address a name (KeptPipeAddress): the same object mostly, the path
  // compared only when the name was resolved again.
  bool Serves(const PipeAddress& address) const {
    return m_address.get() == &address || m_path == address.socketPath.native();
  }

  static ReactorLine* Find(State& state, ThreadReactor& reactor, const PipeAddress& address) {
    ReactorLine* collecting = nullptr;
    ReactorLine* idle = nullptr;
    ReactorLine* shortest = nullptr;
    std::size_t count = 0;
    // Read only when an idle line is met: a busy reactor's lines mostly wait.
    std::optional<Clock::time_point> now;
    for (std::size_t i = 0; i < t_lines.size(); ++i) {
      ReactorLine* line = t_lines[i];
      if (line->m_state.get() != &state || &line->m_reactor != &reactor || !line->Serves(address)) continue;
      if (line->m_waiting.empty() && !now) now = Clock::now();
      // Idle so long that its server may be about to close it: closed here.
      if (line->m_waiting.empty() && *now - line->m_since >= kKeptIdle) {
        line->Break(PipeResult::Ok, false);
        --i;
        continue;
      }
      ++count;
      if (line->m_flushQueued) collecting = line;
      if (line->m_waiting.empty() && idle == nullptr) idle = line;
      if (shortest == nullptr || line->m_waiting.size() < shortest->m_waiting.size()) shortest = line;
    }
    if (collecting != nullptr) return collecting;
    if (idle != nullptr) return idle;
    return count >= kMaxLines ? shortest : nullptr;
  }

  // A connection for the exchange's pipe: one the pool kept, or a new one
  // when the server takes it at once. Null when neither, or when the
  // reactor has no kept watch.
  static ReactorLine* Make(const std::shared_ptr<State>& state, ThreadReactor& reactor, Exchange& exchange) {
    bool reused = state->TakeKept(exchange);
    if (!reused) {
      int fd = -1;
      int err = 0;
      if (detail::TryConnect(exchange.address->socketPath.native(), fd, err) != detail::Attempt::Connected) {
        return nullptr;
      }
      PipeConnection checked = PipeConnection::Adopt(fd, exchange.options.maxMessageSize);
      // Refused here, it is refused again on the way that reports it.
      if (!IsRightfulServer(*exchange.address, checked.Peer())) return nullptr;
      exchange.fd = checked.Release();
    }
    auto line = std::unique_ptr<ReactorLine>(
        new ReactorLine(state, reactor, exchange.address, std::exchange(exchange.fd, -1), reused));
    exchange.stage = ExchangeStage::Connect;
    exchange.reused = exchange.registered = exchange.armed = false;
    line->m_watch = reactor.WatchKept(line->m_fd, *line);
    if (line->m_watch == 0) {
      // Refused: the question goes the other way, on a connection of its own.
      CloseConnection(line->m_fd);
      return nullptr;
    }
    {
      std::lock_guard guard(state->lock);
      if (!state->running || state->stopping) {
        reactor.Unwatch(line->m_watch);
        CloseConnection(line->m_fd);
        return nullptr;
      }
      state->lines.push_back(line.get());
    }
    t_lines.push_back(line.get());
    return line.release();
  }

  void Queue(std::unique_ptr<Exchange> exchange) {
    auto waiting = std::make_unique<Waiting>(std::move(exchange));
    Exchange& queued = *waiting->m_exchange;
    waiting->owed = 1 + queued.then.size();
    waiting->start = m_queued;
    const std::string& body = queued.Body();
    m_queued += queued.header.size() + body.size();
    waiting->end = m_queued;
    // Copied: should the connection break before it went out, the exchange
    // is carried again with its frames.
    m_out.append(queued.header.data(), queued.header.size());
    m_out.append(body);
    queued.stage = ExchangeStage::Send;
    // Refused once Stop claimed the reactors' exchanges, as any begun after it.
    if (!m_state->ListOnReactors(*waiting)) {
      m_out.resize(m_out.size() - (waiting->end - waiting->start));
      m_queued = waiting->start;
      return EndAll(queued, PipeResult::Cancelled, ExchangeStage::Connect);
    }
    // Its deadline is watched from here on (no idle mark needed: a line
    // with questions waiting is never idle, and its last answer marks it).
    const Clock::time_point deadline = queued.options.deadline;
    m_waiting.push_back(std::move(waiting));
    if (deadline < m_deadline) MoveDeadline(deadline);
    // Refused only by a reactor on its way out: the kept watch then ends
    // with it, and what waits here with it.
    if (!m_flushQueued) m_flushQueued = m_reactor.CallAtRoundEnd(*this);
  }

  // Writes what is queued; false when the connection broke (and this is
  // gone).
  bool Flush() {
    while (!m_out.empty()) {
      const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        m_out.erase(0, static_cast<std::size_t>(n));
        m_written += static_cast<std::uint64_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Told when there is room again (kReady), as for an answer.
        if (!m_wantWrite && !m_reactor.SetKeptWrite(m_watch, true)) break;
        m_wantWrite = true;
        MarkWritten();
        return true;
      }
      const bool hangUp = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
      Break(hangUp ? PipeResult::PeerClosed : PipeResult::IoError, true);
      return false;
    }
    if (!m_out.empty()) {
      Break(PipeResult::IoError, true);
      return false;
    }
    if (m_wantWrite && m_reactor.SetKeptWrite(m_watch, false)) m_wantWrite = false;
    MarkWritten();
    return true;
  }

  void MarkWritten() {
    for (const auto& waiting : m_waiting) {
      Exchange& exchange = *waiting->m_exchange;
      if (waiting->end > m_written || exchange.stage != ExchangeStage::Send) continue;
      exchange.stage = ExchangeStage::Receive;
      exchange.DropBody();
    }
  }

  void ReadAnswers() {
    // In use: a callback below that asks again never finds it stale.
    m_since = Clock::now();
    for (;;) {
      if (m_waiting.empty() && m_readAhead.empty()) {
        // Nothing asked: the server hung up, or spoke out of turn.
        return Break(PipeResult::PeerClosed, false);
      }
      if (!m_decoder || !m_decoder->Started()) {
        const std::size_t max =
            m_waiting.empty() ? kDefaultMaxMessageSize : m_waiting.front()->m_exchange->options.maxMessageSize;
        m_decoder.emplace(max);
      }
      PipeResult result = PipeResult::Ok;
      if (!ReadAnswer(m_fd, *m_decoder, result, &m_readAhead)) return;  // more to come: reported again
      if (result != PipeResult::Ok || m_waiting.empty()) {
        // An answer too large is its asker's failure; the rest lost theirs
        // with the connection, which is not read on.
        if (result == PipeResult::TooLarge && !m_waiting.empty()) EndFront(PipeResult::TooLarge, {});
        const bool lost = m_waiting.empty() || result == PipeResult::TooLarge;
        return Break(lost ? PipeResult::PeerClosed : result, false);
      }
      // It carried a transaction: found broken later, it is replaced.
      m_reused = true;
      EndFront(PipeResult::Ok, m_decoder->TakeMessage());
      // Read on only what the last read brought: the kept watch reports
      // what comes later (no read that only finds nothing).
      if (m_readAhead.empty()) break;
    }
    // The deadline stays where it is, perhaps earlier than that of any
    // question still waiting: it is put right when it passes.
  }

  // Gives the first waiting exchange its next answer (or ends it with
  // `result`, every answer it still owes).
  void EndFront(PipeResult result, std::string answer) {
    Waiting& front = *m_waiting.front();
    const bool last = result != PipeResult::Ok || --front.owed == 0;
    std::unique_ptr<Waiting> finished;
    if (last) {
      finished = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    if (front.timedOut) return;
    ExchangeDone asker;
    std::vector<ExchangeDone> rest;
    {
      std::lock_guard guard(front.ListLock());
      // Claimed by Stop or CancelAll: ended there.
      if (!front.m_listed) return;
      if (last) {
        m_state->UnlistOnReactorsLocked(front);
        asker = std::move(front.m_exchange->done);
        rest.swap(front.m_exchange->then);
      } else {
        asker = std::exchange(front.m_exchange->done, std::move(front.m_exchange->then.front()));
        front.m_exchange->then.erase(front.m_exchange->then.begin());
      }
      ++m_state->reactorCalls;
    }
    const ExchangeStage stage = result == PipeResult::Ok ? ExchangeStage::Done : front.m_exchange->stage.load();
    // Kept alive by `state` should the callback stop the exchange loop.
    const std::shared_ptr<State> state = m_state;
    state->RunCounted(m_reactor, [&] {
      asker(result, stage, std::move(answer));
      for (ExchangeDone& next : rest) next(result, stage, {});
    });
  }

  void PassDeadlines() {
    m_deadline = Clock::time_point::max();  // the reactor cleared it as it reported
    const Clock::time_point now = Clock::now();
    bool anyLeft = false;
    for (std::size_t i = 0; i < m_waiting.size(); ++i) {
      Waiting& waiting = *m_waiting[i];
      if (waiting.timedOut) continue;
      if (waiting.m_exchange->options.deadline > now) {
        anyLeft = true;
        continue;
      }
      waiting.timedOut = true;
      End(waiting, PipeResult::TimedOut, waiting.m_exchange->stage);
    }
    // Only answers nobody waits for are left to come, if they ever do.
    if (!anyLeft && !m_waiting.empty()) return Break(PipeResult::TimedOut, false);
    SetDeadline();
  }

  void End(Waiting& waiting, PipeResult result, ExchangeStage stage) {
    const std::shared_ptr<State> state = m_state;
    EndOne(*state, m_reactor, waiting, result, stage);
  }
  // Ends one waiting exchange with `result` at `stage`, unless its end was
  // claimed.
  static void EndOne(State& state, ThreadReactor& reactor, Waiting& waiting, PipeResult result, ExchangeStage stage) {
    std::unique_ptr<Exchange> exchange;
    {
      std::lock_guard guard(waiting.ListLock());
      if (!state.UnlistOnReactorsLocked(waiting)) return;
      exchange = waiting.TakeLocked();
      ++state.reactorCalls;
    }
    state.RunCounted(reactor, [&] { EndAll(*exchange, result, stage); });
  }

  // The earliest deadline of the questions still waiting. Between two of
  // these the watched deadline only ever moves earlier (a question queued
  // with a nearer one): an answer leaves it be, so that most questions
  // cost the reactor's deadline table nothing. One that passes with nothing
  // due comes here again.
  void SetDeadline() {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& waiting : m_waiting) {
      if (!waiting->timedOut) next = std::min(next, waiting->m_exchange->options.deadline);
    }
    MoveDeadline(next);
  }
  void MoveDeadline(Clock::time_point deadline) {
    if (deadline != m_deadline) m_reactor.SetKeptDeadline(m_watch, deadline);
    m_deadline = deadline;
  }

  // Closes the connection and ends what waits on it (see the class), then
  // deletes this. `writing`: it broke as it was written to.
  void Break(PipeResult failure, bool writing) {
    if (m_flushQueued) m_reactor.CancelRoundEnd(*this);
    if (m_watch != 0) m_reactor.Unwatch(m_watch);
    {
      std::lock_guard guard(m_state->lock);
      std::erase(m_state->lines, this);
    }
    std::erase(t_lines, this);
    CloseConnection(m_fd);
    // Broken: the pipe's pooled connections likely went with its server.
    if (failure != PipeResult::Ok && failure != PipeResult::Cancelled && failure != PipeResult::TimedOut) {
      std::vector<Kept> dropped;
      {
        std::lock_guard guard(m_state->lock);
        if (const auto it = m_state->kept.find(m_path); it != m_state->kept.end()) {
          dropped.swap(it->second);
          m_state->kept.erase(it);
        }
      }
    }
    std::deque<std::unique_ptr<Waiting>> waiting;
    waiting.swap(m_waiting);
    const std::shared_ptr<State> state = m_state;
    ThreadReactor& reactor = m_reactor;
    const bool reused = m_reused;
    const std::uint64_t written = m_written;
    delete this;
    for (auto& each : waiting) {
      if (each->timedOut) continue;
      Exchange& exchange = *each->m_exchange;
      if (failure == PipeResult::Cancelled) {
        EndOne(*state, reactor, *each, failure, exchange.stage);
        continue;
      }
      if (written <= each->start && (reused || !writing) && !exchange.carriedAgain) {
        // Nothing of it went out: it goes on a new connection.
        std::unique_ptr<Exchange> again;
        {
          std::lock_guard guard(each->ListLock());
          if (state->UnlistOnReactorsLocked(*each)) again = std::move(each->m_exchange);
        }
        if (again) {
          again->carriedAgain = true;
          again->stage = ExchangeStage::Connect;
          const ThreadReactor::Scope here(&reactor);
          CarryResolved(state, std::move(again));
        }
        continue;
      }
      const ExchangeStage stage = written >= each->end ? ExchangeStage::Receive : ExchangeStage::Send;
      EndOne(*state, reactor, *each, failure == PipeResult::TimedOut ? PipeResult::PeerClosed : failure, stage);
    }
  }

 public:
  // For Stop, under the state's lock: the connection is hung up, so that
  // its reactor ends it when it next looks.
  void HangUpLocked() { ::shutdown(m_fd, SHUT_RDWR); }

 private:
  static inline thread_local std::vector<ReactorLine*> t_lines;

  const std::shared_ptr<State> m_state;
  ThreadReactor& m_reactor;
  // The pipe's address as first resolved, and its socket's path.
  const std::shared_ptr<const PipeAddress> m_address;
  const std::string m_path;
  int m_fd;
  bool m_reused;  // it carried a transaction (or came from the pool)
  ThreadReactor::WatchId m_watch = 0;
  Clock::time_point m_deadline = Clock::time_point::max();
  Clock::time_point m_since = Clock::now();
  bool m_flushQueued = false;
  bool m_wantWrite = false;
  // What is queued and not yet written; the bytes queued and written so far.
  std::string m_out;
  std::uint64_t m_queued = 0;
  std::uint64_t m_written = 0;
  std::deque<std::unique_ptr<Waiting>> m_waiting;
  std::optional<FrameDecoder> m_decoder;
  std::string m_readAhead;
};

bool PipeExchangeLoop::State::ListOnReactors(OnReactor& exchange) {
  ReactorList& list = OwnReactorList();
  std::lock_guard guard(list.lock);
  if (!open.load()) return false;
  exchange.m_list = &list;
  exchange.SetId(nextId.fetch_add(1));
  exchange.m_prev = list.last;
  exchange.m_next = nullptr;
  (list.last != nullptr ? list.last->m_next : list.first) = &exchange;
  list.last = &exchange;
  exchange.m_listed = true;
  return true;
}

bool PipeExchangeLoop::State::UnlistOnReactorsLocked(OnReactor& exchange) {
  if (!exchange.m_listed) return false;
  ReactorList& list = *exchange.m_list;
  (exchange.m_prev != nullptr ? exchange.m_prev->m_next : list.first) = exchange.m_next;
  (exchange.m_next != nullptr ? exchange.m_next->m_prev : list.last) = exchange.m_prev;
  exchange.m_prev = exchange.m_next = nullptr;
  exchange.m_listed = false;
  return true;
}

std::vector<std::unique_ptr<PipeExchangeLoop::State::Exchange>> PipeExchangeLoop::State::ClaimOnReactorsLocked(
    std::uint64_t before) {
  // An exchange takes its id and joins its list under the list's lock: one
  // with an id below `before` is in its list by the time this holds that lock.
  std::vector<std::unique_ptr<Exchange>> claimed;
  for (ReactorList& list : onReactors) {
    std::lock_guard guard(list.lock);
    while (list.first != nullptr && (before == 0 || list.first->Id() < before)) {
      OnReactor& first = *list.first;
      claimed.push_back(first.TakeLocked());
      UnlistOnReactorsLocked(first);
    }
  }
  // In the order they were begun, as they were when they shared one list.
  std::sort(claimed.begin(), claimed.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  return claimed;
}

PipeExchangeLoop::PipeExchangeLoop() : m_state(std::make_shared<State>()) {
  m_state->loop.AddPart(*m_state);
  m_state->loop.SetRawHandler(*m_state);
}

PipeExchangeLoop::~PipeExchangeLoop() { Stop(); }

bool PipeExchangeLoop::Start() {
  // A callback that begins another exchange finds its own loop running; it
  // must not wait for the thread lock, which a Stop joining it may hold.
  if (OnLoopThread()) return true;
  State& s = *m_state;
  // Running already: every question asks, so this takes no lock.
  if (s.open.load()) return true;
  std::lock_guard threadGuard(m_threadLock);
  {
    std::lock_guard guard(s.lock);
    if (s.stopping) return false;
    if (s.running) return true;
  }
  if (!s.loop.Open()) return false;
  {
    std::lock_guard guard(s.lock);
    s.running = true;
  }
  if (!s.loop.Start()) {
    std::lock_guard guard(s.lock);
    s.running = false;
    return false;
  }
  s.open.store(true);
  return true;
}

void PipeExchangeLoop::Stop() {
  std::lock_guard threadGuard(m_threadLock);
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
    s.open.store(false);
  }
  s.loop.Stop();
  // Exchanges handed in while the loop was leaving still get their end,
  // and so do those that reactors await: the reactor closes their
  // descriptors when it next looks. A callback running on a reactor now is
  // waited for, so that none runs after Stop.
  std::vector<std::unique_ptr<State::Exchange>> left;
  std::map<std::string, std::vector<State::Kept>, std::less<>> kept;
  {
    std::unique_lock guard(s.lock);
    s.running = false;
    kept.swap(s.kept);
    left.swap(s.incoming);
    for (auto& exchange : s.ClaimOnReactorsLocked(0)) left.push_back(std::move(exchange));
    // The reactors' kept connections: each ends on its reactor once hung up.
    for (State::ReactorLine* line : s.lines) line->HangUpLocked();
    s.stopWaiting.store(true);
    const int own = t_reactorCallbackOf == &s ? 1 : 0;
    s.reactorCallsDone.wait(guard, [&s, own] { return s.reactorCalls.load() == own; });
  }
  kept.clear();  // closes them, before the exchanges' callbacks run
  for (auto& exchange : left) {
    CloseConnection(exchange->fd);
    State::EndAll(*exchange, PipeResult::Cancelled, exchange->stage);
  }
}

bool PipeExchangeLoop::OnLoopThread() const { return m_state->loop.IsCurrent(); }

void PipeExchangeLoop::Begin(std::wstring_view name, std::string request, const ExchangeOptions& options,
                             ExchangeDone done) {
  auto exchange = std::make_unique<State::Exchange>();
  exchange->request = std::move(request);
  State::BeginOne(m_state, name, std::move(exchange), options, std::move(done));
}

void PipeExchangeLoop::Begin(std::wstring_view name, std::shared_ptr<const std::string> request,
                             const ExchangeOptions& options, ExchangeDone done) {
  auto exchange = std::make_unique<State::Exchange>();
  exchange->shared = std::move(request);
  State::BeginOne(m_state, name, std::move(exchange), options, std::move(done));
}

void PipeExchangeLoop::State::BeginOne(const std::shared_ptr<State>& state, std::wstring_view name,
                                       std::unique_ptr<Exchange> exchange, const ExchangeOptions& options,
                                       ExchangeDone done) {
  exchange->options = options;
  exchange->done = std::move(done);
  const std::size_t size = exchange->Body().size();
  if (size > kMaxFrameLength) {
    exchange->done(PipeResult::TooLarge, ExchangeStage::Connect, {});
    return;
  }
  // The header goes out with the request in one call: the request is not
  // copied behind it.
  exchange->header = EncodeFrameHeader(static_cast<std::uint32_t>(size));
  Carry(state, name, std::move(exchange));
}

void PipeExchangeLoop::BeginTogether(std::wstring_view name, std::vector<std::string> requests,
                                     const ExchangeOptions& options, std::vector<ExchangeDone> done) {
  const std::vector<std::string_view> views(requests.begin(), requests.end());
  BeginTogether(name, std::span<const std::string_view>(views), options, std::span<ExchangeDone>(done));
}

void PipeExchangeLoop::BeginTogether(std::wstring_view name, std::span<const std::string_view> requests,
                                     const ExchangeOptions& options, std::span<ExchangeDone> done) {
  if (requests.empty() || requests.size() != done.size()) {
    for (ExchangeDone& each : done) each(PipeResult::IoError, ExchangeStage::Connect, {});
    return;
  }
  if (requests.size() == 1) return Begin(name, std::string(requests.front()), options, std::move(done.front()));
  auto exchange = std::make_unique<State::Exchange>();
  exchange->options = options;
  exchange->options.keepConnection = true;
  exchange->done = std::move(done.front());
  exchange->then.assign(std::make_move_iterator(done.begin() + 1), std::make_move_iterator(done.end()));
  std::size_t total = 0;
  for (std::string_view request : requests) total += request.size();
  if (std::any_of(requests.begin(), requests.end(),
                  [](std::string_view request) { return request.size() > kMaxFrameLength; })) {
    State::EndAll(*exchange, PipeResult::TooLarge, ExchangeStage::Connect);
    return;
  }
  // One write: the first frame's header, then its request and every later
  // frame, header and request, behind it.
  exchange->header = EncodeFrameHeader(static_cast<std::uint32_t>(requests.front().size()));
  exchange->request.reserve(total + (requests.size() - 1) * kFrameHeaderSize);
  exchange->request.append(requests.front());
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(requests[i].size()));
    exchange->request.append(header.data(), header.size());
    exchange->request.append(requests[i]);
  }
  State::Carry(m_state, name, std::move(exchange));
}

void PipeExchangeLoop::State::Carry(const std::shared_ptr<State>& state, std::wstring_view name,
                                    std::unique_ptr<Exchange> exchange) {
  // Resolved once per name on this thread, not per question. A name that
  // does not resolve ends the exchange on the loop, as a failed connect.
  PipeResult resolved = PipeResult::Ok;
  exchange->address = KeptPipeAddress(name, resolved);
  if (!exchange->address) exchange->early = resolved;
  CarryResolved(state, std::move(exchange));
}

void PipeExchangeLoop::State::CarryResolved(const std::shared_ptr<State>& state, std::unique_ptr<Exchange> exchange) {
  State& s = *state;
  // Another thread's question is connected and sent by that thread when the
  // server takes it at once: the loop then wakes only for the answer, not
  // once more to send. A server that is busy or absent is the loop's to
  // deal with, as before.
  const bool open = s.open.load();
  ThreadReactor* reactor = nullptr;
  if (open && !s.loop.IsCurrent() && exchange->early == PipeResult::Ok && exchange->options.keepConnection) {
    // On a reactor, a kept connection of that reactor's takes it, written
    // with the others of the round.
    if (ThreadReactor* here = ThreadReactor::Current(); here != nullptr && ReactorLine::Take(state, *here, exchange)) {
      return;
    }
  }
  if (open && !s.loop.IsCurrent()) {
    if (exchange->early == PipeResult::Ok) s.TryStartHere(*exchange);
    reactor = ThreadReactor::Current();
  }
  // Sent whole by a thread that runs a reactor: the answer is awaited there,
  // and its callback runs there too, with no thread of ours in between.
  if (reactor != nullptr && exchange->stage == ExchangeStage::Receive && exchange->early == PipeResult::Ok) {
    auto carried = std::make_unique<State::ReactorExchange>(state, *reactor, std::move(exchange));
    if (carried->Watch()) {
      carried.release();  // owns itself until its watch ends
      return;
    }
    exchange = carried->Release();
  }
  {
    std::lock_guard guard(s.lock);
    if (s.running && !s.stopping) {
      exchange->id = s.nextId.fetch_add(1);
      if (exchange->fd >= 0 && exchange->early == PipeResult::Ok) {
        const std::uint32_t events =
            (exchange->stage == ExchangeStage::Receive ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT) | EPOLLONESHOT;
        // A kept connection may still be registered, spent, from its last
        // exchange on the loop.
        const bool armed = exchange->registered ? s.loop.ModifyRawIo(exchange->fd, events, exchange->id)
                                                : s.loop.AddRawIo(exchange->fd, events, exchange->id);
        if (armed) {
          exchange->registered = exchange->armed = true;
        } else {
          exchange->early = PipeResult::IoError;
        }
      }
      // The loop needs waking only when it has something to do for this
      // exchange before its answer comes: connect, report a failure, or
      // watch a deadline earlier than its own next wake-up.
      const bool wake = exchange->stage == ExchangeStage::Connect || exchange->early != PipeResult::Ok ||
                        exchange->options.deadline < s.sleepUntil;
      s.incoming.push_back(std::move(exchange));
      if (wake) s.Wake();
      return;
    }
  }
  CloseConnection(exchange->fd);
  State::EndAll(*exchange, PipeResult::Cancelled, exchange->stage);
}

bool PipeExchangeLoop::State::TakeKept(Exchange& exchange) {
  if (!exchange.options.keepConnection) return false;
  const Clock::time_point now = Clock::now();
  std::vector<Kept> stale;
  {
    std::lock_guard guard(lock);
    const auto it = kept.find(exchange.address->socketPath.native());
    if (it == kept.end()) return false;
    std::vector<Kept>& connections = it->second;
    // The oldest are first: those the server may be about to close go.
    std::size_t fresh = 0;
    while (fresh < connections.size() && now - connections[fresh].since >= kKeptIdle) ++fresh;
    stale.assign(std::make_move_iterator(connections.begin()),
                 std::make_move_iterator(connections.begin() + static_cast<std::ptrdiff_t>(fresh)));
    connections.erase(connections.begin(), connections.begin() + static_cast<std::ptrdiff_t>(fresh));
    if (!connections.empty()) {
      exchange.fd = connections.back().fd.Release();
      exchange.registered = connections.back().registered;
      connections.pop_back();
    }
    if (connections.empty()) kept.erase(it);
  }
  stale.clear();  // closed outside the lock
  if (exchange.fd < 0) return false;
  exchange.reused = true;
  exchange.armed = false;
  exchange.stage = ExchangeStage::Send;
  return true;
}

void PipeExchangeLoop::State::GiveKept(Exchange& exchange) {
  if (exchange.fd < 0) return;
  // Bytes past the last answer: the server answered what was not asked,
  // and the connection is not trusted with another question.
  if (exchange.options.keepConnection && exchange.readAhead.empty()) {
    std::lock_guard guard(lock);
    if (running && !stopping) {
      std::vector<Kept>& connections = kept[exchange.address->socketPath.native()];
      if (connections.size() < kMaxKeptPerPipe) {
        connections.push_back(Kept{UniqueFd(std::exchange(exchange.fd, -1)), exchange.registered, Clock::now()});
        return;
      }
    }
  }
  CloseConnection(exchange.fd);
}

void PipeExchangeLoop::State::DropKept(const Exchange& exchange) {
  if (!exchange.address) return;
  std::vector<Kept> dropped;
  {
    std::lock_guard guard(lock);
    const auto it = kept.find(exchange.address->socketPath.native());
    if (it == kept.end()) return;
    dropped.swap(it->second);
    kept.erase(it);
  }
  dropped.clear();  // closed outside the lock
}

bool PipeExchangeLoop::State::ForgetReused(Exchange& exchange) {
  if (!exchange.reused || exchange.stage != ExchangeStage::Send || !MayResend(exchange)) return false;
  if (exchange.armed) loop.RemoveRawIo(exchange.fd);
  CloseConnection(exchange.fd);
  exchange.registered = exchange.armed = exchange.reused = false;
  exchange.sent = 0;
  exchange.stage = ExchangeStage::Connect;
  DropKept(exchange);
  return true;
}

void PipeExchangeLoop::State::TryStartHere(Exchange& exchange) {
  PipeResult failure = PipeResult::Ok;
  if (TakeKept(exchange)) {
    switch (SendFrame(exchange.fd, exchange.header, exchange.Body(), exchange.sent, failure)) {
      case SendOutcome::Pending:
        return;
      case SendOutcome::Failed:
        if (!MayResend(exchange)) {
          CloseConnection(exchange.fd);
          exchange.early = failure;
          return;
        }
        // The server left it: a new connection takes the request. Its
        // registration on the loop (if any) was spent, so closing ends it.
        CloseConnection(exchange.fd);
        exchange.registered = exchange.reused = false;
        exchange.sent = 0;
        exchange.stage = ExchangeStage::Connect;
        DropKept(exchange);
        break;
      case SendOutcome::Done:
        exchange.DropBody();
        exchange.stage = ExchangeStage::Receive;
        exchange.decoder.emplace(exchange.options.maxMessageSize);
        return;
    }
  }
  int fd = -1;
  int err = 0;
  if (detail::TryConnect(exchange.address->socketPath.native(), fd, err) != detail::Attempt::Connected) return;
  PipeConnection checked = PipeConnection::Adopt(fd, exchange.options.maxMessageSize);
  if (!IsRightfulServer(*exchange.address, checked.Peer())) {
    exchange.early = PipeResult::AccessDenied;  // nothing was sent: it ends at the connect, as on the loop
    return;
  }
  exchange.fd = checked.Release();
  exchange.stage = ExchangeStage::Send;
  switch (SendFrame(exchange.fd, exchange.header, exchange.Body(), exchange.sent, failure)) {
    case SendOutcome::Pending:
      return;
    case SendOutcome::Failed:
      CloseConnection(exchange.fd);
      exchange.early = failure;
      return;
    case SendOutcome::Done:
      break;
  }
  exchange.DropBody();
  exchange.stage = ExchangeStage::Receive;
  exchange.decoder.emplace(exchange.options.maxMessageSize);
}

void PipeExchangeLoop::RunAt(Clock::time_point when, std::function<void()> task) {
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    if (!s.running || s.stopping) return;
  }
  s.loop.RunAt(when, std::move(task));
}

void PipeExchangeLoop::CancelAll() {
  State& s = *m_state;
  std::lock_guard guard(s.lock);
  s.cancelBefore = s.nextId.load();
  // Those that reactors await end on the loop's thread, as the others do.
  for (auto& exchange : s.ClaimOnReactorsLocked(s.cancelBefore)) s.incoming.push_back(std::move(exchange));
  if (s.running) s.Wake();
}

void PipeExchangeLoop::State::Finish(std::uint64_t id, PipeResult result, std::string answer) {
  auto it = active.find(id);
  if (it == active.end()) return;
  std::unique_ptr<Exchange> exchange = std::move(it->second);
  active.erase(it);
  if (exchange->fd >= 0) {
    if (exchange->armed) {
      loop.RemoveRawIo(exchange->fd);
      exchange->registered = exchange->armed = false;
    }
    if (result == PipeResult::Ok) {
      GiveKept(*exchange);
    } else {
      CloseConnection(exchange->fd);
    }
  }
  if (result != PipeResult::Ok && exchange->reused) DropKept(*exchange);
  const ExchangeStage stage = result == PipeResult::Ok ? ExchangeStage::Done : exchange->stage.load();
  EndAll(*exchange, result, stage, std::move(answer));
}

bool PipeExchangeLoop::State::Arm(Exchange& exchange, std::uint32_t events) {
  if (exchange.armed) return true;
  const bool ok = exchange.registered ? loop.ModifyRawIo(exchange.fd, events | EPOLLONESHOT, exchange.id)
                                      : loop.AddRawIo(exchange.fd, events | EPOLLONESHOT, exchange.id);
  if (!ok) return false;
  exchange.registered = exchange.armed = true;
  return true;
}

void PipeExchangeLoop::State::Receive(Exchange& exchange) {
  for (;;) {
    PipeResult result = PipeResult::Ok;
    if (!ReadAnswer(exchange.fd, *exchange.decoder, result, &exchange.readAhead)) {
      if (!Arm(exchange, EPOLLIN | EPOLLRDHUP)) Finish(exchange.id, PipeResult::IoError);
      return;
    }
    if (result != PipeResult::Ok) return Finish(exchange.id, result);
    if (exchange.then.empty()) return Finish(exchange.id, PipeResult::Ok, exchange.decoder->TakeMessage());
    // A pipelined request's answer: its asker has it now, and the next
    // answer is read on. The exchange stays in the table meanwhile (the
    // callback may begin others, which only queue on this thread).
    ExchangeDone answered = std::exchange(exchange.done, std::move(exchange.then.front()));
    exchange.then.erase(exchange.then.begin());
    answered(PipeResult::Ok, ExchangeStage::Done, exchange.decoder->TakeMessage());
  }
}

void PipeExchangeLoop::State::Send(Exchange& exchange) {
  const std::uint64_t id = exchange.id;
  PipeResult failure = PipeResult::Ok;
  switch (SendFrame(exchange.fd, exchange.header, exchange.Body(), exchange.sent, failure)) {
    case SendOutcome::Pending:
      if (!Arm(exchange, EPOLLOUT)) Finish(id, PipeResult::IoError);
      return;
    case SendOutcome::Failed:
      if (ForgetReused(exchange)) return TryConnect(exchange);
      return Finish(id, failure);
    case SendOutcome::Done: break;
  }
  exchange.DropBody();
  exchange.stage = ExchangeStage::Receive;
  exchange.decoder.emplace(exchange.options.maxMessageSize);
  // From here the registration waits for the answer, not for room.
  exchange.armed = false;
  if (!Arm(exchange, EPOLLIN | EPOLLRDHUP)) return Finish(id, PipeResult::IoError);
  Receive(exchange);
}

void PipeExchangeLoop::State::TryConnect(Exchange& exchange) {
  const std::uint64_t id = exchange.id;
  if (TakeKept(exchange)) return Send(exchange);
  int fd = -1;
  int err = 0;
  const detail::Attempt attempt = detail::TryConnect(exchange.address->socketPath.native(), fd, err);
  switch (attempt) {
    case detail::Attempt::Connected: {
      PipeConnection checked = PipeConnection::Adopt(fd, exchange.options.maxMessageSize);
      if (!IsRightfulServer(*exchange.address, checked.Peer())) return Finish(id, PipeResult::AccessDenied);
      exchange.fd = checked.Release();
      exchange.stage = ExchangeStage::Send;
      // Sent first: a server that takes it whole is registered once, for
      // the answer.
      return Send(exchange);
    }
    case detail::Attempt::Denied: return Finish(id, PipeResult::AccessDenied);
    case detail::Attempt::TooLong: return Finish(id, PipeResult::PathTooLong);
    case detail::Attempt::Failed: return Finish(id, PipeResult::IoError);
    case detail::Attempt::NotThere:
    case detail::Attempt::Busy:
      break;
  }
  const Clock::time_point now = Clock::now();
  if (!exchange.waitingForBusy) {
    // As WaitNamedPipe: a pipe that is not there fails at once; only a
    // server that is there but busy is waited for.
    if (attempt == detail::Attempt::NotThere) return Finish(id, PipeResult::NoServer);
    exchange.waitingForBusy = true;
    exchange.busyUntil =
        std::min(now + std::chrono::milliseconds(exchange.options.pipeWaitMs), exchange.options.deadline);
  }
  if (now >= exchange.busyUntil) {
    return Finish(id, attempt == detail::Attempt::Busy ? PipeResult::Busy : PipeResult::NoServer);
  }
  exchange.nextTry = std::min(now + exchange.nap, exchange.busyUntil);
  exchange.nap = std::min<Clock::duration>(exchange.nap * 2, kLongestNap);
}

void PipeExchangeLoop::State::StartExchange(std::unique_ptr<Exchange> exchange) {
  const std::uint64_t id = exchange->id;
  Exchange& ref = *exchange;
  active.emplace(id, std::move(exchange));
  // Begun by the asker's own thread: failed there, or connected and in
  // epoll already.
  if (ref.early != PipeResult::Ok) return Finish(id, ref.early);
  if (ref.stage != ExchangeStage::Connect) return;
  TryConnect(ref);
}

void PipeExchangeLoop::State::OnRound(bool) {
  std::vector<std::unique_ptr<Exchange>> taken;
  std::uint64_t cancel = 0;
  {
    std::lock_guard guard(lock);
    // Awake: a Begin from here on is looked at before the loop sleeps.
    sleepUntil = Clock::time_point::min();
    taken.swap(incoming);
    cancel = cancelBefore;
  }
  cancelledBefore = cancel;
  for (auto& exchange : taken) StartExchange(std::move(exchange));
  // Cancelled: every exchange begun before the last CancelAll.
  while (!active.empty() && active.begin()->first < cancel) Finish(active.begin()->first, PipeResult::Cancelled);
  // Due tries and deadlines.
  const Clock::time_point now = Clock::now();
  for (auto it = active.begin(); it != active.end();) {
    Exchange& exchange = *it->second;
    const std::uint64_t id = it->first;
    ++it;  // `Finish` may erase this entry
    if (now >= exchange.options.deadline) {
      Finish(id, PipeResult::TimedOut);
    } else if (exchange.stage == ExchangeStage::Connect && exchange.waitingForBusy && now >= exchange.nextTry) {
      TryConnect(exchange);
    }
  }
}

Clock::time_point PipeExchangeLoop::State::NextDue() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, exchange] : active) {
    next = std::min(next, exchange->options.deadline);
    if (exchange->stage == ExchangeStage::Connect && exchange->waitingForBusy) next = std::min(next, exchange->nextTry);
  }
  // What came in meanwhile is looked at before sleeping; from here on a
  // Begin wakes the loop when its deadline comes before `next`.
  std::lock_guard guard(lock);
  if (!incoming.empty() || cancelBefore != cancelledBefore) return Clock::time_point::min();
  sleepUntil = next;
  firstUnseen = nextId.load();
  return next;
}

void PipeExchangeLoop::State::OnIo(std::uint64_t id, std::uint32_t) {
  auto it = active.find(id);
  if (it == active.end() && id >= firstUnseen) {
    // Begun on another thread after the loop last looked: take it in now.
    std::vector<std::unique_ptr<Exchange>> late;
    {
      std::lock_guard guard(lock);
      late.swap(incoming);
    }
    for (auto& exchange : late) StartExchange(std::move(exchange));
    it = active.find(id);
  }
  if (it == active.end()) return;
  Exchange& exchange = *it->second;
  exchange.armed = false;  // it reported: spent until armed again
  if (exchange.stage == ExchangeStage::Send) {
    Send(exchange);
  } else if (exchange.stage == ExchangeStage::Receive) {
    Receive(exchange);
  }
}

void PipeExchangeLoop::State::OnStopping() {
  std::vector<std::unique_ptr<Exchange>> taken;
  {
    std::lock_guard guard(lock);
    taken.swap(incoming);
  }
  for (auto& exchange : taken) {
    const std::uint64_t id = exchange->id;
    active.emplace(id, std::move(exchange));
  }
  while (!active.empty()) Finish(active.begin()->first, PipeResult::Cancelled);
}

}  // namespace platform::pipe
