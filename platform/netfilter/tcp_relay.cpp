#include "platform/netfilter/tcp_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/stage_times.h"
#include "platform/base/stage_trace.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/owner_lookup.h"
#include "platform/netfilter/relay_loop.h"

namespace platform::netfilter {
namespace {

// Every loop listens on the relay's port (SO_REUSEPORT; only root's
// sockets, as the relay's are, may join them there).
platform::UniqueFd Listen(const Endpoint& at, std::string* error) {
  platform::UniqueFd listener(socket(at.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = listener.Get();
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    *error = std::string("SO_REUSEPORT: ") + std::strerror(errno);
    return {};
  }
  if (at.is_v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Every accepted socket takes these over from the listener, so no
  // connection sets them itself: it aborts when closed until it ends in
  // order (a relay that dies leaves the program a reset, never a clean end
  // of a cut stream), and it sends without waiting for Nagle's algorithm.
  const linger hard{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    *error = std::string("setsockopt: ") + std::strerror(errno);
    return {};
  }
  sockaddr_storage ss{};
  const socklen_t len = at.ToSockaddr(&ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = "bind " + at.ToString() + ": " + std::strerror(errno);
    return {};
  }
  return listener;
}

// The processors this process may run on (a service confined to some of
// them, by its unit's or its container's CPU set, say): a loop beyond them
// shares a processor with another, and the two only take turns, each woken
// for fewer events. The online count when the affinity cannot be read.
unsigned UsableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

RelayOptions Sane(RelayOptions options) {
  const unsigned processors = UsableProcessors();
  if (options.threads == 0) options.threads = std::clamp(processors, 1u, kMaxDefaultThreads);
  if (processors < kAnswerPollProcessors) options.answer_poll = std::chrono::microseconds::zero();
  if (options.chunk_size == 0) options.chunk_size = 16 * 1024;
  if (options.buffer_limit == 0) options.buffer_limit = options.chunk_size;
  return options;
}

std::size_t PerUserLimit(const RelayOptions& options) {
  if (!(options.per_user_share > 0.0) || options.per_user_share >= 1.0) return 0;
  const auto limit = static_cast<std::size_t>(static_cast<double>(options.max_connections) * options.per_user_share);
  return std::max<std::size_t>(limit, 1);
}

}  // namespace

// One public call on the running relay: holds the loops alive while it
// posts.
class TcpRelay::LiveCall {
 public:
  explicit LiveCall(const TcpRelay& relay) : m_relay(relay) {
    m_relay.m_callers.fetch_add(1);
    m_shared = m_relay.m_live.load();
  }
  ~LiveCall() { m_relay.m_callers.fetch_sub(1); }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;

  RelayLoop* LoopOf(std::uint64_t id) const {
    if (m_shared == nullptr || id == 0) return nullptr;
    return m_shared->loops[(id - 1) % m_shared->loops.size()];
  }

 private:
  const TcpRelay& m_relay;
  RelayShared* m_shared = nullptr;
};

TcpRelay::TcpRelay(RelayHandler* handler, RelayOptions options)
    : m_handler(handler), m_options(Sane(std::move(options))) {}

bool TcpRelay::Configure(RelayOptions options) {
  std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) return false;
  m_options = Sane(std::move(options));
  return true;
}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start(std::string* error) {
  std::string local_error;
  if (error == nullptr) error = &local_error;
  std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) {
    *error = "the relay is running already";
    return false;
  }
  // Where a measuring program asks for them, the relay's stage times; in a
  // library of the program's, they go to a file of their own beside its.
  platform::StageTimes::InstallFromEnvironment(".relay");
  platform::StageTrace::InstallFromEnvironment();
  auto shared = std::make_unique<RelayShared>();
  shared->users.set_limit(PerUserLimit(m_options));
  // A listener of each family for each loop, the first one choosing the
  // port when none is set.
  std::vector<platform::UniqueFd> v4(m_options.threads);
  v4[0] = Listen(Endpoint::Loopback4(m_options.port), error);
  if (!v4[0]) return false;
  const auto bound = LocalEndpointOf(v4[0].Get());
  if (!bound) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  for (unsigned i = 1; i < m_options.threads; ++i) {
    v4[i] = Listen(*bound, error);
    if (!v4[i]) return false;
  }
  shared->listen_endpoints.push_back(*bound);
  std::vector<platform::UniqueFd> v6(m_options.threads);
  if (m_options.listen_ipv6) {
    std::string v6_error;
    for (unsigned i = 0; i < m_options.threads; ++i) {
      v6[i] = Listen(Endpoint::Loopback6(bound->port), &v6_error);
      if (!v6[i]) break;
    }
    if (v6[0]) shared->listen_endpoints.push_back(Endpoint::Loopback6(bound->port));
  }

  // The answers of one batch go to their loops together: one wake-up per
  // loop at most (RelayLoop::PostAll).
  auto lookup = std::make_unique<OwnerLookup>([](std::vector<OwnerAnswer>& answers) {
    std::vector<std::pair<RelayLoop*, std::vector<RelayTask>>> by_loop;
    for (OwnerAnswer& answer : answers) {
      RelayTask task;
      task.kind = RelayTask::Kind::kOwnerFound;
      task.id = answer.query.id;
      task.owner = std::move(answer.owner);
      RelayLoop* loop = answer.query.loop;
      auto it = std::find_if(by_loop.begin(), by_loop.end(), [loop](const auto& entry) { return entry.first == loop; });
      if (it == by_loop.end()) it = by_loop.insert(by_loop.end(), {loop, {}});
      it->second.push_back(std::move(task));
    }
    for (auto& [loop, tasks] : by_loop) loop->PostAll(tasks);
  });
  lookup->UseConnectRecords(m_options.connect_records);
  shared->owner_lookup = lookup.get();
  std::vector<std::unique_ptr<RelayLoop>> loops;
  for (unsigned i = 0; i < m_options.threads; ++i) {
    shared->loop_counters.push_back(std::make_unique<LoopCounters>());
    loops.push_back(std::make_unique<RelayLoop>(*m_handler, m_options, *shared, *shared->loop_counters.back()));
    shared->loops.push_back(loops.back().get());
  }
  bool ok = true;
  for (auto& loop : loops) ok = ok && loop->Init(error);
  const bool ipv6 = v6[0].Valid();
  // A listener no loop took closes here.
  for (unsigned i = 0; ok && i < m_options.threads; ++i) {
    ok = loops[i]->AddListener(std::move(v4[i]), *bound, error);
    if (ok && v6[i]) ok = loops[i]->AddListener(std::move(v6[i]), Endpoint::Loopback6(bound->port), error);
  }
  if (!ok || !lookup->Start(error)) return false;

  for (auto& loop : loops) {
    if (!loop->Start(error)) {
      lookup->Stop();
      for (auto& started : loops) started->Stop();
      return false;
    }
  }
  m_live.store(shared.get());
  m_shared = std::move(shared);
  m_ownerLookup = std::move(lookup);
  m_loops = std::move(loops);
  m_port = bound->port;
  m_ipv6 = ipv6;
  m_running = true;
  return true;
}

void TcpRelay::Stop() {
  std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
  std::vector<std::unique_ptr<RelayLoop>> loops;
  std::unique_ptr<OwnerLookup> lookup;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return;
    loops = std::move(m_loops);
    m_loops.clear();
    lookup = std::move(m_ownerLookup);
    m_running = false;
  }
  // Calls already inside finish their posts; later ones find no relay.
  m_live.store(nullptr);
  while (m_callers.load() != 0) std::this_thread::yield();
  // The lookup goes before the loops it answers to; connections still
  // waiting for it end without their handler ever hearing of them.
  lookup->Stop();
  // Outside the lock: the loops call OnClosed, which may call back into the
  // relay. Each loop accepts only its own connections, so they may stop in
  // any order. The shared counters stay readable.
  for (auto& loop : loops) loop->Stop();
  loops.clear();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shared->owner_lookup = nullptr;
    m_shared->loops.clear();
  }
}

bool TcpRelay::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

std::uint16_t TcpRelay::port() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_port;
}

bool TcpRelay::listening_ipv6() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ipv6;
}

void TcpRelay::ResolveConnect(std::uint64_t id, const RelayConnectVerdict& verdict) {
  RelayTask task;
  task.kind = RelayTask::Kind::kResolveConnect;
  task.id = id;
  task.connect = verdict;
  PostTask(std::move(task));
}

// Always a task, also on the connection's own loop: resolving lets the
// connection read again, which would call its handler from inside the
// caller's call.
void TcpRelay::ResolveData(std::uint64_t id, Direction direction, ChunkVerdict verdict) {
  RelayTask task;
  task.kind = RelayTask::Kind::kResolveData;
  task.id = id;
  task.direction = direction;
  task.chunk = std::move(verdict);
  task.when = platform::StageTimes::Start();
  PostTask(std::move(task));
}

void TcpRelay::PostTask(RelayTask task) const {
  if (RelayLoop* own = OwnLoopFor(task.id)) {
    own->Post(std::move(task));
    return;
  }
  PostCounted(std::move(task));
}

void TcpRelay::PostCounted(RelayTask task) const {
  const LiveCall call(*this);
  if (RelayLoop* loop = call.LoopOf(task.id)) loop->Post(std::move(task));
}

RelayLoop* TcpRelay::OwnLoopFor(std::uint64_t id) const {
  RelayLoop* here = RelayLoop::Current();
  if (here == nullptr || id == 0) return nullptr;
  RelayShared& shared = here->shared();
  // Another relay's loop, or this one stopping: the counted road.
  if (&shared != m_live.load(std::memory_order_acquire)) return nullptr;
  return shared.loops[(id - 1) % shared.loops.size()] == here ? here : nullptr;
}

bool TcpRelay::PassNext(std::uint64_t id, Direction direction, std::uint64_t count) {
  RelayLoop* own = OwnLoopFor(id);
  if (own == nullptr) return false;
  bool taken = false;
  own->WithConnection(id, [&](RelayConnection& c) { taken = c.PassNext(direction, count); });
  return taken;
}

void TcpRelay::Reset(std::uint64_t id) {
  if (RelayLoop* own = OwnLoopFor(id)) {
    own->WithConnection(id, [](RelayConnection& c) { c.RequestReset(); });
    return;
  }
  RelayTask task;
  task.kind = RelayTask::Kind::kReset;
  task.id = id;
  PostCounted(std::move(task));
}

void TcpRelay::Send(std::uint64_t id, Direction direction, std::string bytes) {
  if (RelayLoop* own = OwnLoopFor(id)) {
    own->WithConnection(id, [&](RelayConnection& c) { c.Send(direction, std::move(bytes)); });
    return;
  }
  RelayTask task;
  task.kind = RelayTask::Kind::kSend;
  task.id = id;
  task.direction = direction;
  task.bytes = std::move(bytes);
  PostCounted(std::move(task));
}

void TcpRelay::ShutdownWrite(std::uint64_t id, Direction direction) {
  if (RelayLoop* own = OwnLoopFor(id)) {
    own->WithConnection(id, [&](RelayConnection& c) { c.ShutdownWrite(direction); });
    return;
  }
  RelayTask task;
  task.kind = RelayTask::Kind::kShutdownWrite;
  task.id = id;
  task.direction = direction;
  PostCounted(std::move(task));
}

void TcpRelay::Call(std::uint64_t id, std::function<void()> work) {
  RelayTask task;
  task.kind = RelayTask::Kind::kCall;
  task.id = id;
  task.call = std::move(work);
  PostTask(std::move(task));
}

void TcpRelay::SetTimer(std::uint64_t id, std::chrono::steady_clock::time_point when) {
  if (RelayLoop* own = OwnLoopFor(id)) {
    own->WithConnection(id, [&](RelayConnection& c) { c.SetHandlerTimer(when); });
    return;
  }
  RelayTask task;
  task.kind = RelayTask::Kind::kTimer;
  task.id = id;
  task.when = when;
  PostCounted(std::move(task));
}

RelayStats TcpRelay::stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  RelayStats s;
  if (m_shared == nullptr) return s;
  s.accepted = m_shared->accepted.load();
  s.active = m_shared->active.load();
  s.resets = m_shared->resets.load();
  if (m_ownerLookup) s.owners_noted = m_ownerLookup->owners_from_connect_records();
  for (const auto& counters : m_shared->loop_counters) {
    s.wakeups += counters->wakeups.load(std::memory_order_relaxed);
    s.deadlines += counters->deadlines.load(std::memory_order_relaxed);
    s.quick_acks += counters->quick_acks.load(std::memory_order_relaxed);
    s.spare_buffers += counters->spare_buffers.load(std::memory_order_relaxed);
    s.spare_buffers_peak = std::max<std::uint64_t>(s.spare_buffers_peak,
                                                   counters->spare_buffers_peak.load(std::memory_order_relaxed));
  }
  return s;
}

}  // namespace platform::netfilter
