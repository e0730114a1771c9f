#include "platform/pipe/pipe_serve_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/base/blocking_check.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_frame_read.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxEvents = 64;
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kListenKey = ~std::uint64_t{0};

}  // namespace

struct PipeServeLoop::State {
  struct Connection {
    PipeConnection socket;
    std::unique_ptr<FrameDecoder> decoder;  // null once the request is whole
    std::string out;                        // the answer, while it is being sent
    std::size_t sent = 0;
    bool answering = false;
    // A connection is put in epoll only when it has to wait (a request not
    // yet whole, an answer the socket did not take), one-shot, armed again
    // while it still waits. So one that has reported, or never waited, is
    // closed without EPOLL_CTL_DEL: the socket is ours alone (close-on-exec,
    // never duplicated), and a spent registration stays silent should a
    // forked child hold the socket a moment longer.
    bool registered = false;
    bool armed = false;
  };
  struct Command {
    enum class Kind { Answer, Close } kind;
    std::uint64_t connection;
    std::string message;
  };

  PipeListener listener;
  ListenOptions options;
  Handler handler;
  std::function<void()> batchEnd;
  int epollFd = -1;
  int wakeFd = -1;
  std::atomic<std::thread::id> loopThread{};

  mutable std::mutex lock;  // guards the four below
  bool serving = false;
  bool stopping = false;
  std::vector<Command> commands;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> newTimers;

  // The loop thread's own.
  std::uint64_t nextConnection = 1;
  std::map<std::uint64_t, Connection> connections;
  std::multimap<Clock::time_point, std::function<void()>> timers;

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof(one));
  }
  // A command given on the loop's own thread (a handler answering at once)
  // is taken before the loop next sleeps: no wake-up needed.
  void WakeFromElsewhere() const {
    if (loopThread.load() != std::this_thread::get_id()) Wake();
  }
};

PipeServeLoop::PipeServeLoop() : m_state(std::make_unique<State>()) {}

PipeServeLoop::~PipeServeLoop() {
  Stop();
  if (m_state->epollFd >= 0) ::close(m_state->epollFd);
  if (m_state->wakeFd >= 0) ::close(m_state->wakeFd);
}

PipeResult PipeServeLoop::Start(std::wstring_view name, Handler handler, const ListenOptions& options) {
  State& s = *m_state;
  Stop();
  {
    std::lock_guard guard(s.lock);
    s.stopping = false;
    s.commands.clear();
    s.newTimers.clear();
  }
  if (s.epollFd < 0) s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.wakeFd < 0) s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.epollFd < 0 || s.wakeFd < 0) return PipeResult::IoError;
  const PipeResult listened = s.listener.Listen(name, options);
  if (listened != PipeResult::Ok) return listened;
  s.options = options;
  s.handler = std::move(handler);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
  ev.data.u64 = kListenKey;
  if (::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listener.PollFd(), &ev) != 0) {
    s.listener.Stop();
    return PipeResult::IoError;
  }
  {
    std::lock_guard guard(s.lock);
    s.serving = true;
  }
  m_thread = std::thread([this] { Run(); });
  return PipeResult::Ok;
}

void PipeServeLoop::SetBatchEnd(std::function<void()> task) { m_state->batchEnd = std::move(task); }

void PipeServeLoop::Stop() {
  State& s = *m_state;
  {
    std::lock_guard guard(s.lock);
    s.stopping = true;
    if (s.wakeFd >= 0) s.Wake();
  }
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool PipeServeLoop::IsServing() const {
  std::lock_guard guard(m_state->lock);
  return m_state->serving;
}

void PipeServeLoop::Answer(std::uint64_t connection, std::string message) {
  State& s = *m_state;
  std::lock_guard guard(s.lock);
  if (!s.serving) return;
  s.commands.push_back({State::Command::Kind::Answer, connection, std::move(message)});
  s.WakeFromElsewhere();
}

void PipeServeLoop::Close(std::uint64_t connection) {
  State& s = *m_state;
  std::lock_guard guard(s.lock);
  if (!s.serving) return;
  s.commands.push_back({State::Command::Kind::Close, connection, {}});
  s.WakeFromElsewhere();
}

void PipeServeLoop::RunAt(Clock::time_point when, std::function<void()> task) {
  State& s = *m_state;
  std::lock_guard guard(s.lock);
  if (!s.serving) return;
  s.newTimers.emplace_back(when, std::move(task));
  s.WakeFromElsewhere();
}

void PipeServeLoop::Run() {
  State& s = *m_state;
  s.loopThread.store(std::this_thread::get_id());
  const LoopThreadScope loopThread;
  bool goOn = true;

  bool handed = false;  // a request went to the handler since the last batch end

  auto drop = [&](std::uint64_t id) {
    auto it = s.connections.find(id);
    if (it == s.connections.end()) return;
    if (it->second.armed) ::epoll_ctl(s.epollFd, EPOLL_CTL_DEL, it->second.socket.NativeHandle(), nullptr);
    s.connections.erase(it);
  };

  // Waits for `events` on the connection; false when the system refuses.
  auto arm = [&s](std::uint64_t id, State::Connection& c, std::uint32_t events) {
    if (c.armed) return true;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    const int op = c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(s.epollFd, op, c.socket.NativeHandle(), &ev) != 0) return false;
    c.registered = c.armed = true;
    return true;
  };

  auto send = [&](std::uint64_t id, State::Connection& c) {
    const int fd = c.socket.NativeHandle();
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!arm(id, c, EPOLLOUT)) break;
        return;
      }
      break;
    }
    // One answer a connection: it closes once the answer is with the system.
    drop(id);
  };

  auto answer = [&](std::uint64_t id, std::string message) {
    auto it = s.connections.find(id);
    if (it == s.connections.end() || it->second.answering) return;
    State::Connection& c = it->second;
    c.answering = true;
    const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
    c.out.assign(header.data(), header.size());
    c.out.append(message);
    send(id, c);
  };

  auto receive = [&](std::uint64_t id, State::Connection& c) {
    if (!c.decoder) return;
    int err = 0;
    switch (detail::ReadFrame(c.socket.NativeHandle(), *c.decoder, err)) {
      case detail::FrameRead::More:
        if (!arm(id, c, EPOLLIN | EPOLLRDHUP)) drop(id);
        return;
      case detail::FrameRead::Closed:
      case detail::FrameRead::Failed:
        return drop(id);  // the client left before its request was whole
      case detail::FrameRead::Whole:
        break;
    }
    if (c.decoder->state() == FrameDecoder::State::TooLarge) return drop(id);
    Request request;
    request.connection = id;
    request.message = c.decoder->TakeMessage();
    request.peer = c.socket.Peer();
    c.decoder.reset();
    // Nothing more is read, and the registration (if any) has reported: a
    // hang-up is noticed when the answer is sent.
    handed = true;
    if (!s.handler(std::move(request))) goOn = false;
  };

  auto accept = [&] {
    for (;;) {
      PipeConnection socket;
      if (s.listener.TryAccept(socket) != PipeResult::Ok) return;
      const std::uint64_t id = s.nextConnection++;
      State::Connection& c = s.connections[id];
      c.socket = std::move(socket);
      c.decoder = std::make_unique<FrameDecoder>(s.options.maxMessageSize);
      // An asker writes its request as soon as it has connected, so it is
      // usually there already: read before waiting for it.
      receive(id, c);
      if (!goOn) return;
    }
  };

  epoll_event events[kMaxEvents];
  while (goOn) {
    std::vector<State::Command> commands;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> newTimers;
    {
      std::lock_guard guard(s.lock);
      if (s.stopping) break;
      commands.swap(s.commands);
      newTimers.swap(s.newTimers);
    }
    for (auto& [when, task] : newTimers) s.timers.emplace(when, std::move(task));
    for (State::Command& command : commands) {
      if (command.kind == State::Command::Kind::Answer) {
        answer(command.connection, std::move(command.message));
      } else {
        drop(command.connection);
      }
    }
    Clock::time_point now = Clock::now();
    while (!s.timers.empty() && s.timers.begin()->first <= now) {
      std::function<void()> task = std::move(s.timers.begin()->second);
      s.timers.erase(s.timers.begin());
      task();
      now = Clock::now();
    }
    {
      // Answers given by the timers go out before the loop sleeps.
      std::lock_guard guard(s.lock);
      if (!s.commands.empty() || !s.newTimers.empty()) continue;
    }
    int timeoutMs = -1;
    if (!s.timers.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.timers.begin()->first - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int n = ::epoll_wait(s.epollFd, events, kMaxEvents, timeoutMs);
    handed = false;
    for (int i = 0; i < n && goOn; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t count = 0;
        while (::read(s.wakeFd, &count, sizeof(count)) > 0) {
        }
      } else if (key == kListenKey) {
        accept();
      } else if (auto it = s.connections.find(key); it != s.connections.end()) {
        it->second.armed = false;  // it reported: spent until armed again
        if (it->second.answering) {
          send(key, it->second);
        } else {
          receive(key, it->second);
        }
      }
    }
    if (handed && s.batchEnd) s.batchEnd();
  }
  // The end of serving: no client is left waiting on us.
  for (auto& [id, c] : s.connections) {
    if (c.registered) ::epoll_ctl(s.epollFd, EPOLL_CTL_DEL, c.socket.NativeHandle(), nullptr);
  }
  s.connections.clear();
  s.timers.clear();
  ::epoll_ctl(s.epollFd, EPOLL_CTL_DEL, s.listener.PollFd(), nullptr);
  s.listener.Stop();
  std::lock_guard guard(s.lock);
  s.serving = false;
  s.commands.clear();
  s.newTimers.clear();
  s.loopThread.store(std::thread::id());
}

}  // namespace platform::pipe
