#include "platform/netfilter/relay_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::netfilter {
namespace {

constexpr int kMaxEvents = 256;
constexpr int kMaxWaitMs = 1000;
// How long accepting pauses when the process is out of descriptors; the
// pending connections stay in the listen queue meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};

void ResetAndClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

}  // namespace

RelayLoop::RelayLoop(RelayHandler& handler, const RelayOptions& options, RelayShared& shared)
    : handler_(handler), options_(options), shared_(shared) {
  scratch_.resize(options_.chunk_size == 0 ? 1 : options_.chunk_size);
}

RelayLoop::~RelayLoop() {
  Stop();
  for (int fd : listeners_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool RelayLoop::Init(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    if (error != nullptr) *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    if (error != nullptr) *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool RelayLoop::AddListener(int fd, std::string* error) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (static_cast<std::uint64_t>(fd) << 2) | kListenerToken;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (error != nullptr) *error = std::string("epoll: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  listeners_.push_back(fd);
  return true;
}

bool RelayLoop::Start(std::string* error) {
  try {
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::system_error& e) {
    if (error != nullptr) *error = std::string("cannot start a relay thread: ") + e.what();
    return false;
  }
}

void RelayLoop::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void RelayLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void RelayLoop::ResolveConnect(std::uint64_t id, const ConnectDecision& decision) {
  WithConnection(id, [&](RelayConnection& c) { c.ResolveConnect(decision); });
}

void RelayLoop::ResolveData(std::uint64_t id, Direction direction, const DataDecision& decision) {
  WithConnection(id, [&](RelayConnection& c) { c.ResolveData(direction, decision); });
}

void RelayLoop::Reset(std::uint64_t id) {
  WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kReset); });
}

void RelayLoop::Send(std::uint64_t id, Direction direction, const std::string& bytes) {
  WithConnection(id, [&](RelayConnection& c) { c.Send(direction, bytes); });
}

void RelayLoop::ShutdownWrite(std::uint64_t id, Direction direction) {
  WithConnection(id, [&](RelayConnection& c) { c.ShutdownWrite(direction); });
}

bool RelayLoop::Watch(int fd, std::uint64_t id, RelayConnection::Side side) {
  epoll_event ev{};
  // Edge-triggered: a connection remembers readiness itself and may leave a
  // readable socket unread while its direction is held back.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = (id << 2) | (side == RelayConnection::Side::kClient ? kClientToken : kUpstreamToken);
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void RelayLoop::ScheduleDeadline(std::uint64_t id, Clock::time_point when) { timers_.push(Timer{when, id}); }

void RelayLoop::Log(std::string_view text) const {
  if (options_.log) {
    options_.log(text);
  } else {
    syslog(LOG_WARNING, "relay: %.*s", static_cast<int>(text.size()), text.data());
  }
}

void RelayLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    const int n = epoll_wait(epoll_fd_, events, kMaxEvents, WaitTimeoutMs());
    if (n < 0 && errno != EINTR) {
      Log(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && !stopping_; ++i) {
      const std::uint64_t token = events[i].data.u64;
      const std::uint64_t kind = token & 3;
      const std::uint64_t value = token >> 2;
      if (kind == kWakeToken) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
      } else if (kind == kListenerToken) {
        AcceptAll(static_cast<int>(value));
      } else {
        const auto side = kind == kClientToken ? RelayConnection::Side::kClient : RelayConnection::Side::kUpstream;
        const std::uint32_t mask = events[i].events;
        WithConnection(value, [&](RelayConnection& c) { c.HandleEvent(side, mask); });
      }
    }
    DrainTasks();
    RunDueTimers();
    if (listeners_paused_ && Clock::now() >= listeners_paused_until_) {
      listeners_paused_ = false;
      for (int fd : listeners_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (static_cast<std::uint64_t>(fd) << 2) | kListenerToken;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
      }
    }
  }
  // Adoptions and resolutions still queued go first, so that every accepted
  // socket is closed and every connection's OnClosed is called.
  DrainTasks();
  std::vector<std::uint64_t> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  for (std::uint64_t id : ids) {
    WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kRelayStopped); });
  }
}

int RelayLoop::WaitTimeoutMs() const {
  auto next = Clock::now() + std::chrono::milliseconds(kMaxWaitMs);
  if (!timers_.empty() && timers_.top().when < next) next = timers_.top().when;
  if (listeners_paused_ && listeners_paused_until_ < next) next = listeners_paused_until_;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // Rounding up keeps a deadline from being polled for in a busy loop.
  return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
}

void RelayLoop::AcceptAll(int listener) {
  while (!stopping_) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log(std::string("accept: ") + std::strerror(errno) + "; pausing");
        listeners_paused_ = true;
        listeners_paused_until_ = Clock::now() + kAcceptPause;
        for (int l : listeners_) {
          epoll_event ev{};
          ev.data.u64 = (static_cast<std::uint64_t>(l) << 2) | kListenerToken;
          epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l, &ev);
        }
      }
      return;
    }
    shared_.accepted++;
    if (shared_.active.load() >= options_.max_connections) {
      Log("too many connections; resetting a new one");
      shared_.resets++;
      ResetAndClose(fd);
      continue;
    }
    shared_.active++;
    const std::uint64_t id = shared_.next_id++;
    RelayLoop* target = shared_.loops[(id - 1) % shared_.loops.size()];
    if (target == this) {
      Adopt(id, fd);
    } else {
      target->Post([target, id, fd] { target->Adopt(id, fd); });
    }
  }
}

void RelayLoop::Adopt(std::uint64_t id, int fd) {
  connections_.emplace(id, std::make_unique<RelayConnection>(*this, id, fd));
  if (stopping_) {
    WithConnection(id, [](RelayConnection& c) { c.Fail(CloseReason::kRelayStopped); });
    return;
  }
  WithConnection(id, [](RelayConnection& c) { c.Begin(); });
}

void RelayLoop::RunDueTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.top().when <= now) {
    const std::uint64_t id = timers_.top().id;
    timers_.pop();
    WithConnection(id, [now](RelayConnection& c) { c.HandleDeadline(now); });
  }
}

void RelayLoop::DrainTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void RelayLoop::WithConnection(std::uint64_t id, const std::function<void(RelayConnection&)>& body) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  body(*it->second);
  if (it->second->done()) {
    connections_.erase(it);
    shared_.active--;
  }
}

}  // namespace platform::netfilter
