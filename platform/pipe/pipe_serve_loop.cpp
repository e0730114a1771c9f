#include "platform/pipe/pipe_serve_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_frame_read.h"

namespace platform::pipe {
namespace {

constexpr std::uint64_t kListenTag = ~std::uint64_t{0};

// A request's id is its connection and its place among the connection's
// requests: an answer finds its connection without a table of its own.
constexpr unsigned kSequenceBits = 24;
constexpr std::uint32_t kSequenceMask = (std::uint32_t{1} << kSequenceBits) - 1;
constexpr std::size_t kMaxUnanswered = PipeServeLoop::kMaxUnansweredPerConnection;
constexpr std::size_t kMaxUnsent = 1024 * 1024;
static_assert(kMaxUnanswered <= kSequenceMask);

PipeServeLoop::RequestId IdOf(std::uint64_t connection, std::uint32_t sequence) {
  return PipeServeLoop::RequestId{(connection << kSequenceBits) | (sequence & kSequenceMask)};
}

}  // namespace

// The listener and the connections, registered on the serving loop; the
// loop thread's own but for `lock`'s.
struct PipeServeLoop::State final : EventLoop::IoHandler, EventLoop::Part, ThreadReactor::RoundEnd {
  // A request handed to the handler, waiting for its answer.
  struct Unanswered {
    bool answered = false;
    bool close = false;  // closed instead of answered
    std::string frame;   // the answer, framed
  };

  struct Connection {
    PipeConnection socket;
    FrameDecoder decoder;
    // Bytes read past the last whole request: the start of the client's
    // next requests.
    std::string readAhead;
    // Its requests handed on and not yet answered in order, oldest first;
    // `first` is the sequence of the oldest, `next` the next request's.
    std::deque<Unanswered> unanswered;
    std::uint32_t first = 0;
    std::uint32_t next = 0;
    // Answers due, in order, and how much of them went out.
    std::string out;
    std::size_t sent = 0;
    bool readEnded = false;  // no further request is read (hang-up, or one taken when not keeping)
    bool closing = false;    // closed in its turn: it ends once `out` went
    bool blocked = false;    // the socket took no more of `out`: waits to be writable
    bool flushQueued = false;
    // Registered only while it waits for something (to be read, to take
    // `out`), level-triggered; one never registered, or no longer, is
    // closed without telling epoll: the socket is ours alone (close-on-exec,
    // never duplicated).
    EventLoop::IoId io = 0;
    std::uint32_t events = 0;

    explicit Connection(std::size_t maxMessageSize) : decoder(maxMessageSize) {}
  };

  EventLoop loop;
  bool partAdded = false;
  PipeListener listener;
  ListenOptions options;
  Handler handler;
  std::function<void()> batchEnd;
  bool handed = false;  // a request went to the handler since the last batch end
  bool keep = false;    // connections are read again after their answer
  bool quitting = false;  // a handler ended the serving

  mutable std::mutex lock;  // guards `serving`
  bool serving = false;

  std::uint64_t nextConnection = 1;
  std::map<std::uint64_t, Connection> connections;
  // Connections with answers to write at the round's end.
  std::vector<std::uint64_t> toFlush;
  bool roundEndQueued = false;

  void OnRound(bool) override {}

  // The round's end: what the handler noted goes out first, then every
  // connection's answers of the round, one write each.
  void OnRoundEnd() override {
    roundEndQueued = false;
    if (handed && batchEnd) batchEnd();
    handed = false;
    std::vector<std::uint64_t> flushing;
    flushing.swap(toFlush);
    for (const std::uint64_t id : flushing) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      it->second.flushQueued = false;
      // A connection waiting to be writable is written when it is.
      if (!it->second.blocked) Flush(id, it->second);
    }
  }

  void QueueRoundEnd() {
    if (!roundEndQueued) roundEndQueued = loop.CallAtRoundEnd(*this);
  }

  // The end of serving: no client is left waiting on us.
  void OnStopped() override {
    for (auto& [id, c] : connections) {
      if (c.io != 0) loop.RemoveIo(c.io, EventLoop::AfterRemoval::kClosed);
    }
    connections.clear();
    toFlush.clear();
    listener.Stop();
    std::lock_guard guard(lock);
    serving = false;
  }

  void OnIo(std::uint64_t tag, std::uint32_t events) override {
    if (tag == kListenTag) return Accept();
    auto it = connections.find(tag);
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (c.blocked && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      c.blocked = false;
      return Flush(tag, c);
    }
    if (ReadWanted(c)) Receive(tag, c);
  }

  void Drop(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    if (it->second.io != 0) loop.RemoveIo(it->second.io, EventLoop::AfterRemoval::kClosed);
    connections.erase(it);
  }

  bool ReadWanted(const Connection& c) const {
    return !c.readEnded && !c.closing && c.unanswered.size() < kMaxUnanswered && c.out.size() - c.sent < kMaxUnsent;
  }

  // Registers the connection for what it waits for now, if that changed;
  // false (and it is dropped) when the system refuses.
  bool Rearm(std::uint64_t id, Connection& c) {
    const std::uint32_t events =
        (ReadWanted(c) ? std::uint32_t{EPOLLIN | EPOLLRDHUP} : 0u) | (c.blocked ? std::uint32_t{EPOLLOUT} : 0u);
    if (events == c.events && (c.io != 0 || events == 0)) return true;
    bool ok = true;
    if (events == 0) {
      // A hang-up would be reported however little is asked for.
      loop.RemoveIo(c.io);
      c.io = 0;
    } else if (c.io != 0) {
      ok = loop.ModifyIo(c.io, events);
    } else {
      c.io = loop.AddIo(c.socket.NativeHandle(), events, *this, id);
      ok = c.io != 0;
    }
    c.events = events;
    if (!ok) Drop(id);
    return ok;
  }

  // Writes the answers due; ends the connection when it is done with.
  void Flush(std::uint64_t id, Connection& c) {
    const int fd = c.socket.NativeHandle();
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.blocked = true;
        Rearm(id, c);
        return;
      }
      return Drop(id);  // the client is gone: so are the answers it had left
    }
    c.out.clear();
    c.sent = 0;
    if (c.closing || (c.readEnded && c.unanswered.empty())) return Drop(id);
    const bool wasHeld = c.events == 0 || (c.events & EPOLLIN) == 0;
    if (!Rearm(id, c)) return;
    // Requests read ahead while it was held are taken now: the socket may
    // have nothing more to report.
    if (wasHeld && ReadWanted(c) && !c.readAhead.empty()) Receive(id, c);
  }

  // Puts the answers now due (in order) into the connection's output.
  void Promote(std::uint64_t id, Connection& c) {
    bool due = false;
    while (!c.unanswered.empty() && c.unanswered.front().answered) {
      Unanswered& front = c.unanswered.front();
      if (front.close) {
        c.closing = true;
        c.unanswered.clear();
        due = true;
        break;
      }
      if (!front.frame.empty()) c.out.append(front.frame);
      c.unanswered.pop_front();
      ++c.first;
      due = true;
    }
    if (due && !c.flushQueued) {
      c.flushQueued = true;
      toFlush.push_back(id);
      QueueRoundEnd();
    }
  }

  // The request's place in its connection's line (null when answered or
  // gone).
  Unanswered* Find(RequestId request, std::uint64_t& id, Connection*& c) {
    const auto value = static_cast<std::uint64_t>(request);
    id = value >> kSequenceBits;
    auto it = connections.find(id);
    if (it == connections.end()) return nullptr;
    c = &it->second;
    const std::uint32_t offset = (static_cast<std::uint32_t>(value) - c->first) & kSequenceMask;
    if (offset >= c->unanswered.size() || c->unanswered[offset].answered) return nullptr;
    return &c->unanswered[offset];
  }

  void Answer(RequestId request, std::string message) {
    std::uint64_t id = 0;
    Connection* c = nullptr;
    Unanswered* place = Find(request, id, c);
    if (place == nullptr) return;
    place->answered = true;
    const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
    // The answer next in line (usually the only one) goes straight out;
    // one ahead of its turn waits framed in its place.
    std::string& into = place == &c->unanswered.front() ? c->out : place->frame;
    into.append(header.data(), header.size());
    into.append(message);
    Promote(id, *c);
  }

  void Close(RequestId request) {
    std::uint64_t id = 0;
    Connection* c = nullptr;
    Unanswered* place = Find(request, id, c);
    if (place == nullptr) return;
    place->answered = true;
    place->close = true;
    Promote(id, *c);
  }

  // Hands on every whole request that one read brought (and what was read
  // ahead before), in order; the registration reports what comes later.
  void Receive(std::uint64_t id, Connection& c) {
    bool firstRead = true;
    while (ReadWanted(c) && (firstRead || !c.readAhead.empty())) {
      firstRead = false;
      int err = 0;
      switch (detail::ReadFrame(c.socket.NativeHandle(), c.decoder, err, &c.readAhead)) {
        case detail::FrameRead::More:
          Rearm(id, c);
          return;
        case detail::FrameRead::Failed:
          return Drop(id);  // a broken connection takes no answer
        case detail::FrameRead::Closed:
          // The client is done sending: the requests it sent whole are
          // still answered (a part of one is dropped).
          c.readEnded = true;
          if (c.unanswered.empty() && c.out.size() == c.sent) return Drop(id);
          Rearm(id, c);
          return;
        case detail::FrameRead::Whole:
          break;
      }
      if (c.decoder.state() == FrameDecoder::State::TooLarge) return Drop(id);
      if (!keep) c.readEnded = true;  // one request, one answer
      Request request;
      request.id = IdOf(id, c.next++);
      request.connection = id;
      request.firstOnConnection = c.next == 1;
      request.message = c.decoder.TakeMessage();
      request.peer = c.socket.Peer();
      c.unanswered.emplace_back();
      handed = true;
      QueueRoundEnd();
      // Answer and Close given here only note the answer: the connection
      // stays until the round's end.
      if (!handler(std::move(request))) {
        quitting = true;
        loop.Quit();
        return;
      }
    }
    Rearm(id, c);
  }

  void Accept() {
    while (!quitting) {
      PipeConnection socket;
      if (listener.TryAccept(socket) != PipeResult::Ok) return;
      const std::uint64_t id = nextConnection++;
      Connection& c = connections.try_emplace(id, options.maxMessageSize).first->second;
      c.socket = std::move(socket);
      // An asker writes its request as soon as it has connected, so it is
      // usually there already: read before waiting for it.
      Receive(id, c);
    }
  }
};

PipeServeLoop::PipeServeLoop() : m_state(std::make_unique<State>()) {}

PipeServeLoop::~PipeServeLoop() { Stop(); }

PipeResult PipeServeLoop::Start(std::wstring_view name, Handler handler, const ListenOptions& options) {
  State& s = *m_state;
  Stop();
  if (!s.loop.Open()) return PipeResult::IoError;
  const PipeResult listened = s.listener.Listen(name, options);
  if (listened != PipeResult::Ok) return listened;
  s.options = options;
  s.handler = std::move(handler);
  s.quitting = false;
  if (s.loop.AddIo(s.listener.PollFd(), EPOLLIN, s, kListenTag) == 0) {
    s.listener.Stop();
    return PipeResult::IoError;
  }
  if (!s.partAdded) {
    s.loop.AddPart(s);
    s.partAdded = true;
  }
  {
    std::lock_guard guard(s.lock);
    s.serving = true;
  }
  if (!s.loop.Start()) {
    s.listener.Stop();
    std::lock_guard guard(s.lock);
    s.serving = false;
    return PipeResult::IoError;
  }
  return PipeResult::Ok;
}

void PipeServeLoop::SetKeepConnections(bool keep) { m_state->keep = keep; }

void PipeServeLoop::SetBatchEnd(std::function<void()> task) { m_state->batchEnd = std::move(task); }

void PipeServeLoop::Stop() { m_state->loop.Stop(); }

bool PipeServeLoop::IsServing() const {
  std::lock_guard guard(m_state->lock);
  return m_state->serving;
}

void PipeServeLoop::Answer(RequestId request, std::string message) {
  State& s = *m_state;
  // On the loop's own thread (a handler answering at once, a timer) it is
  // noted at once and goes out at the round's end, after the batch end.
  if (s.loop.IsCurrent()) return s.Answer(request, std::move(message));
  s.loop.Post([&s, request, message = std::move(message)]() mutable { s.Answer(request, std::move(message)); });
}

void PipeServeLoop::Close(RequestId request) {
  State& s = *m_state;
  if (s.loop.IsCurrent()) return s.Close(request);
  s.loop.Post([&s, request] { s.Close(request); });
}

void PipeServeLoop::RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
  m_state->loop.RunAt(when, std::move(task));
}

}  // namespace platform::pipe
