#include "platform/pipe/pipe_exchange_state.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connect_attempt.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_exchange_on_reactor.h"
#include "platform/pipe/pipe_frame_read.h"

namespace platform::pipe {
namespace {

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

}  // namespace

bool PipeExchangeLoop::State::ReadAnswer(int fd, FrameDecoder& decoder, PipeResult& result, std::string* readAhead) {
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
  // The reactor the asker's thread runs, which it named.
  ThreadReactor* const here = exchange->options.reactor;
  ThreadReactor* reactor = nullptr;
  if (open && !s.loop.IsCurrent() && exchange->early == PipeResult::Ok && exchange->options.keepConnection) {
    // On a reactor, a kept connection of that reactor's takes it, written
    // with the others of the round.
    if (here != nullptr && TakeOnReactorLine(state, *here, exchange)) return;
  }
  if (open && !s.loop.IsCurrent()) {
    if (exchange->early == PipeResult::Ok) s.TryStartHere(*exchange);
    reactor = here;
  }
  // Sent whole by a thread that runs a reactor: the answer is awaited there,
  // and its callback runs there too, with no thread of ours in between.
  if (reactor != nullptr && exchange->stage == ExchangeStage::Receive && exchange->early == PipeResult::Ok) {
    exchange = AwaitOnReactor(state, *reactor, std::move(exchange));
    if (!exchange) return;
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

PipeExchangeLoop::State::Clock::time_point PipeExchangeLoop::State::NextDue() {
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
