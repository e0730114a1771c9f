#include "platform/netfilter/tcp_relay.h"

#include <algorithm>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netfilter/relay_loop.h"

namespace platform::netfilter {
namespace {

int Listen(const Endpoint& at, std::string* error) {
  const int fd = socket(at.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (at.is_v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = at.ToSockaddr(&ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = "bind " + at.ToString() + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {
RelayOptions Sane(RelayOptions options) {
  if (options.threads == 0) {
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefaultThreads);
  }
  if (options.chunk_size == 0) options.chunk_size = 16 * 1024;
  if (options.buffer_limit == 0) options.buffer_limit = options.chunk_size;
  return options;
}
}  // namespace

TcpRelay::TcpRelay(RelayHandler* handler, RelayOptions options) : handler_(handler), options_(Sane(std::move(options))) {}

bool TcpRelay::Configure(RelayOptions options) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return false;
  options_ = Sane(std::move(options));
  return true;
}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start(std::string* error) {
  std::string local_error;
  if (error == nullptr) error = &local_error;
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    *error = "the relay is running already";
    return false;
  }
  auto shared = std::make_unique<RelayShared>();
  const int v4 = Listen(Endpoint::Loopback4(options_.port), error);
  if (v4 < 0) return false;
  const auto bound = LocalEndpointOf(v4);
  if (!bound) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    close(v4);
    return false;
  }
  shared->listen_endpoints.push_back(*bound);
  int v6 = -1;
  if (options_.listen_ipv6) {
    std::string v6_error;
    v6 = Listen(Endpoint::Loopback6(bound->port), &v6_error);
    if (v6 >= 0) shared->listen_endpoints.push_back(Endpoint::Loopback6(bound->port));
  }

  std::vector<std::unique_ptr<RelayLoop>> loops;
  for (unsigned i = 0; i < options_.threads; ++i) {
    loops.push_back(std::make_unique<RelayLoop>(*handler_, options_, *shared));
    shared->loops.push_back(loops.back().get());
  }
  bool ok = true;
  for (auto& loop : loops) ok = ok && loop->Init(error);
  if (ok) {
    ok = loops[0]->AddListener(v4, error);
  } else {
    close(v4);
  }
  if (v6 >= 0) {
    if (ok) {
      ok = loops[0]->AddListener(v6, error);
    } else {
      close(v6);
    }
  }
  if (!ok) return false;

  for (auto& loop : loops) {
    if (!loop->Start(error)) {
      for (auto& started : loops) started->Stop();
      return false;
    }
  }
  shared_ = std::move(shared);
  loops_ = std::move(loops);
  port_ = bound->port;
  ipv6_ = v6 >= 0;
  running_ = true;
  return true;
}

void TcpRelay::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  std::vector<std::unique_ptr<RelayLoop>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    loops = std::move(loops_);
    loops_.clear();
    running_ = false;
  }
  // Outside the lock: the loops call OnClosed, which may call back into the
  // relay. The accepting loop goes first, since it hands new connections to
  // the others. The shared counters stay readable.
  for (auto& loop : loops) loop->Stop();
  loops.clear();
}

bool TcpRelay::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::uint16_t TcpRelay::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

bool TcpRelay::listening_ipv6() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ipv6_;
}

RelayLoop* TcpRelay::LoopOf(std::uint64_t id) const {
  if (!running_ || id == 0) return nullptr;
  return loops_[(id - 1) % loops_.size()].get();
}

void TcpRelay::ResolveConnect(std::uint64_t id, const ConnectDecision& decision) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (RelayLoop* loop = LoopOf(id)) {
    loop->Post([loop, id, decision] { loop->ResolveConnect(id, decision); });
  }
}

void TcpRelay::ResolveData(std::uint64_t id, Direction direction, const DataDecision& decision) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (RelayLoop* loop = LoopOf(id)) {
    loop->Post([loop, id, direction, decision] { loop->ResolveData(id, direction, decision); });
  }
}

void TcpRelay::Reset(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (RelayLoop* loop = LoopOf(id)) {
    loop->Post([loop, id] { loop->Reset(id); });
  }
}

void TcpRelay::Send(std::uint64_t id, Direction direction, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (RelayLoop* loop = LoopOf(id)) {
    loop->Post([loop, id, direction, bytes = std::move(bytes)] { loop->Send(id, direction, bytes); });
  }
}

void TcpRelay::ShutdownWrite(std::uint64_t id, Direction direction) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (RelayLoop* loop = LoopOf(id)) {
    loop->Post([loop, id, direction] { loop->ShutdownWrite(id, direction); });
  }
}

RelayStats TcpRelay::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  RelayStats s;
  if (shared_ == nullptr) return s;
  s.accepted = shared_->accepted.load();
  s.active = shared_->active.load();
  s.resets = shared_->resets.load();
  return s;
}

}  // namespace platform::netfilter
