#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connect_attempt.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_exchange_on_reactor.h"
#include "platform/pipe/pipe_exchange_state.h"

namespace platform::pipe {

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
    // One a question, made and ended on the line's thread: kept there for
    // the next one, as the exchange is.
    static void* operator new(std::size_t size) { return FrameCache::Take(size); }
    static void operator delete(void* block, std::size_t size) noexcept { FrameCache::Give(block, size); }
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
    state->RunCounted([&] {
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
    EndOne(*state, waiting, result, stage);
  }
  // Ends one waiting exchange with `result` at `stage`, unless its end was
  // claimed.
  static void EndOne(State& state, Waiting& waiting, PipeResult result, ExchangeStage stage) {
    std::unique_ptr<Exchange> exchange;
    {
      std::lock_guard guard(waiting.ListLock());
      if (!state.UnlistOnReactorsLocked(waiting)) return;
      exchange = waiting.TakeLocked();
      ++state.reactorCalls;
    }
    state.RunCounted([&] { EndAll(*exchange, result, stage); });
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
        EndOne(*state, *each, failure, exchange.stage);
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
          again->options.reactor = &reactor;
          CarryResolved(state, std::move(again));
        }
        continue;
      }
      const ExchangeStage stage = written >= each->end ? ExchangeStage::Receive : ExchangeStage::Send;
      EndOne(*state, *each, failure == PipeResult::TimedOut ? PipeResult::PeerClosed : failure, stage);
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

bool PipeExchangeLoop::State::TakeOnReactorLine(const std::shared_ptr<State>& state, ThreadReactor& reactor,
                                                std::unique_ptr<Exchange>& exchange) {
  return ReactorLine::Take(state, reactor, exchange);
}

void PipeExchangeLoop::State::HangUpLinesLocked() {
  for (ReactorLine* line : lines) line->HangUpLocked();
}

}  // namespace platform::pipe
