#include "platform/pipe/pipe_serve_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "platform/base/event_loop.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_frame_read.h"

namespace platform::pipe {
namespace {

constexpr std::uint64_t kListenTag = ~std::uint64_t{0};

}  // namespace

// The listener and the connections, registered on the serving loop; the
// loop thread's own but for `lock`'s.
struct PipeServeLoop::State final : EventLoop::IoHandler, EventLoop::Part {
  struct Connection {
    PipeConnection socket;
    std::unique_ptr<FrameDecoder> decoder;  // null once the request is whole
    std::string out;                        // the answer, while it is being sent
    // Bytes read past the request being answered: the client's next
    // requests, sent ahead (pipelined), taken in order after this answer.
    std::string readAhead;
    std::size_t sent = 0;
    bool answering = false;
    // A connection is registered only when it has to wait (a request not
    // yet whole, an answer the socket did not take), one-shot, armed again
    // while it still waits. So one that has reported, or never waited, is
    // closed without telling epoll: the socket is ours alone (close-on-exec,
    // never duplicated).
    EventLoop::IoId io = 0;
  };

  EventLoop loop;
  bool partAdded = false;
  PipeListener listener;
  ListenOptions options;
  Handler handler;
  std::function<void()> batchEnd;
  bool handed = false;  // a request went to the handler since the last batch end
  bool keep = false;    // connections are read again after their answer

  mutable std::mutex lock;  // guards `serving`
  bool serving = false;

  std::uint64_t nextConnection = 1;
  std::map<std::uint64_t, Connection> connections;

  void OnRound(bool) override {
    if (handed && batchEnd) batchEnd();
    handed = false;
  }

  // The end of serving: no client is left waiting on us.
  void OnStopped() override {
    for (auto& [id, c] : connections) {
      if (c.io != 0) loop.RemoveIoForClose(c.io);
    }
    connections.clear();
    listener.Stop();
    std::lock_guard guard(lock);
    serving = false;
  }

  void OnIo(std::uint64_t tag, std::uint32_t) override {
    if (tag == kListenTag) return Accept();
    auto it = connections.find(tag);
    if (it == connections.end()) return;
    if (it->second.answering) return Send(tag, it->second);
    Receive(tag, it->second);
  }

  void Drop(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    if (it->second.io != 0) loop.RemoveIoForClose(it->second.io);
    connections.erase(it);
  }

  // Waits for `events` on the connection; false when the system refuses.
  bool Arm(std::uint64_t id, Connection& c, std::uint32_t events) {
    if (c.io != 0) return loop.ModifyIo(c.io, events | EPOLLONESHOT);
    c.io = loop.AddIo(c.socket.NativeHandle(), events | EPOLLONESHOT, *this, id);
    return c.io != 0;
  }

  void Send(std::uint64_t id, Connection& c) {
    const int fd = c.socket.NativeHandle();
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Arm(id, c, EPOLLOUT)) break;
        return;
      }
      break;
    }
    if (c.sent == c.out.size() && keep) {
      // Its next request, read as the first was (a hang-up ends it).
      c.answering = false;
      std::string().swap(c.out);
      c.sent = 0;
      c.decoder = std::make_unique<FrameDecoder>(options.maxMessageSize);
      return Receive(id, c);
    }
    // One answer a connection: it closes once the answer is with the system.
    Drop(id);
  }

  void Answer(std::uint64_t id, std::string message) {
    auto it = connections.find(id);
    if (it == connections.end() || it->second.answering) return;
    Connection& c = it->second;
    c.answering = true;
    const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
    c.out.assign(header.data(), header.size());
    c.out.append(message);
    Send(id, c);
  }

  void Receive(std::uint64_t id, Connection& c) {
    if (!c.decoder) return;
    int err = 0;
    switch (detail::ReadFrame(c.socket.NativeHandle(), *c.decoder, err, &c.readAhead)) {
      case detail::FrameRead::More:
        if (!Arm(id, c, EPOLLIN | EPOLLRDHUP)) Drop(id);
        return;
      case detail::FrameRead::Closed:
      case detail::FrameRead::Failed:
        return Drop(id);  // the client left before its request was whole
      case detail::FrameRead::Whole:
        break;
    }
    if (c.decoder->state() == FrameDecoder::State::TooLarge) return Drop(id);
    Request request;
    request.connection = id;
    request.message = c.decoder->TakeMessage();
    request.peer = c.socket.Peer();
    c.decoder.reset();
    // Nothing more is read, and the registration (if any) has reported: a
    // hang-up is noticed when the answer is sent.
    handed = true;
    if (!handler(std::move(request))) {
      quitting = true;
      loop.Quit();
    }
  }

  void Accept() {
    while (!quitting) {
      PipeConnection socket;
      if (listener.TryAccept(socket) != PipeResult::Ok) return;
      const std::uint64_t id = nextConnection++;
      Connection& c = connections[id];
      c.socket = std::move(socket);
      c.decoder = std::make_unique<FrameDecoder>(options.maxMessageSize);
      // An asker writes its request as soon as it has connected, so it is
      // usually there already: read before waiting for it.
      Receive(id, c);
    }
  }

  bool quitting = false;  // a handler ended the serving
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

void PipeServeLoop::Answer(std::uint64_t connection, std::string message) {
  State& s = *m_state;
  // Given on the loop's own thread (a handler answering at once), it runs
  // after the batch end, before the loop sleeps.
  s.loop.Post([&s, connection, message = std::move(message)]() mutable { s.Answer(connection, std::move(message)); });
}

void PipeServeLoop::Close(std::uint64_t connection) {
  State& s = *m_state;
  s.loop.Post([&s, connection] { s.Drop(connection); });
}

void PipeServeLoop::RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
  m_state->loop.RunAt(when, std::move(task));
}

}  // namespace platform::pipe
