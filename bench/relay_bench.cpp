// Requests per second and median latency of a small HTTP exchange (a 100-byte
// request, a 200-byte response) against a loopback server, in one run:
// reached directly, through the bare relay, through interception with the
// firewall engine and an allow-everything plug-in (which allows at connect,
// or looks at every chunk and allows it), and through the engine with the
// core's stream inspector and a user's filter whose client allows everything
// (the client answers in-process, so the pipe to a client program is not
// measured).
//
// BM_Requests: one request at a time, over a kept connection and with a new
// connection per request (which adds the relay's accept, owner lookup and
// upstream connect and the engine's flow). Counters: median_us per request,
// and added_us, its difference from the direct path of the same mode. The
// measuring thread takes a filtered uid as its file-system uid only, which is
// the uid a new socket carries; the core's path, which finds the user from
// the connection's process, is measured from a child process of that uid.
//
// BM_Throughput: requests per second of several programs at once (rps), and
// its share of the direct path's.
//
// BM_Bulk: a 64 MiB download, direct and through the bare relay with and
// without its chunks shown to the handler (MBps and share; cpu_s_per_GB, the
// process's processor time per GB moved).
//
// Needs root: it enters a network namespace of its own and installs the
// redirect rules there; otherwise the relayed cases are skipped with the
// reason.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allowing_sessions.h"
#include "bench/bench_root.h"
#include "bench/plugin_policy.h"
#include "core/service/filter/filter.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/nf_tables_socket.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/relay_source/relay_source.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_ids.h"
#include "platform/nrvfire/fw_plugin.h"

namespace {

bench::ScratchRoot scratch_root;

using namespace platform::netfilter;
using namespace NrvFire;

constexpr std::size_t kRequestSize = 100;
constexpr std::size_t kResponseSize = 200;

constexpr GUID kClass = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x01}};
constexpr GUID kProduct = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x02}};
constexpr GUID kPlugin = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x03}};
constexpr GUID kPolicy = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x04}};
constexpr GUID kRule = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x05}};

constexpr GUID kCorePolicy = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x06}};
constexpr GUID kCoreRule = {0x5D0B1E51, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x01, 0x07}};

enum Path { kDirect = 0, kBareRelay = 1, kEngineAllow = 2, kEngineInspect = 3, kCoreFilter = 4 };

const char* PathName(int path) {
  switch (path) {
    case kDirect:
      return "direct";
    case kBareRelay:
      return "bare relay";
    case kEngineAllow:
      return "engine, allowed at connect";
    case kCoreFilter:
      return "engine and the core's filter, client allows everything";
    default:
      return "engine, every chunk inspected";
  }
}

// Allows everything; asks for the chunks while `inspect` is set.
class AllowEverything final : public IStreamInspectPlugin {
 public:
  FWSTATUS InspectInbound(IRequest*) override { return FWSTATUS_SUCCESS; }
  FWSTATUS InspectOutbound(IRequest*) override { return FWSTATUS_SUCCESS; }
  FWSTATUS ConnectInbound(IRequest*) override { return FWSTATUS_SUCCESS; }
  FWSTATUS ConnectOutbound(IRequest* request) override {
    if (inspect.load()) request->NeedTcpStreamData();
    return FWSTATUS_SUCCESS;
  }
  void ConnectionClosed(IConnection*) override {}
  FWSTATUS OnRegistered() override { return FWSTATUS_SUCCESS; }
  void OnUnregistered() override {}
  GUID GetPluginId() override { return kPlugin; }
  FWSTATUS RedirectOutboundConnect(IRequest*) override { return FWSTATUS_SUCCESS; }

  std::atomic<bool> inspect{false};
};

// Passes everything; shows the handler each chunk while `inspect` is set,
// or, with `passTo`, only the first inbound chunk, letting the rest of the
// direction pass unasked (as an answer's body passes).
class PassEverything : public RelayHandler {
 public:
  RelayConnectVerdict OnConnect(const ConnectionInfo&) override { return RelayConnectVerdict::Allow(inspect.load()); }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view) override {
    if (TcpRelay* relay = passTo.load(); relay != nullptr && direction == Direction::kInbound) {
      relay->PassNext(info.id, direction, std::numeric_limits<std::uint64_t>::max());
    }
    return ChunkVerdict::Pass();
  }
  void OnClosed(const ConnectionInfo&, CloseReason) override {}

  std::atomic<bool> inspect{true};
  std::atomic<TcpRelay*> passTo{nullptr};
};

bool ReadExactly(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A 100-byte GET and a 200-byte answer, so that the core's filter sees a
// real request (and asks the client about its URL) and a real answer.
std::string PaddedTo(std::string head, std::size_t size, const char* padName) {
  std::string pad = std::string(padName) + ": ";
  const std::size_t fixed = head.size() + pad.size() + 4;
  pad.append(size > fixed ? size - fixed : 0, 'x');
  return head + pad + "\r\n\r\n";
}
const std::string& Request() {
  static const std::string request =
      PaddedTo("GET /page.html HTTP/1.1\r\nHost: bench.test\r\n", kRequestSize, "X-Pad");
  return request;
}
const std::string& Response() {
  static const std::string response = [] {
    const std::string body(40, 'b');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return PaddedTo(head, kResponseSize - body.size(), "X-Pad") + body;
  }();
  return response;
}

// Answers every 100-byte request with 200 bytes; a thread per connection,
// which ends with it.
class Server {
 public:
  Server() : m_listener(testing::ListenOn(Endpoint::Loopback4(0))) {
    m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this] {
      for (;;) {
        platform::UniqueFd accepted(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) return;
        std::thread([owned = std::move(accepted)] {
          const int fd = owned.Get();
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char request[kRequestSize];
          const std::string& response = Response();
          while (ReadExactly(fd, request, sizeof request)) {
            if (send(fd, response.data(), response.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response.size())) {
              break;
            }
          }
        }).detach();
      }
    });
  }
  const Endpoint& endpoint() const { return m_endpoint; }

 private:
  platform::UniqueFd m_listener;
  Endpoint m_endpoint;
  std::thread m_thread;
};

// Sends kBulkSize bytes to each connection once it has read one byte, then
// closes it; a thread per connection.
constexpr std::size_t kBulkSize = 64 << 20;

class BulkServer {
 public:
  BulkServer() : m_listener(testing::ListenOn(Endpoint::Loopback4(0))) {
    m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this] {
      for (;;) {
        platform::UniqueFd accepted(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) return;
        std::thread([owned = std::move(accepted)] {
          const int fd = owned.Get();
          static const std::string block(1 << 20, 'd');
          char request;
          if (recv(fd, &request, 1, 0) == 1) {
            for (std::size_t sent = 0; sent < kBulkSize;) {
              const ssize_t n = send(fd, block.data(), std::min(block.size(), kBulkSize - sent), MSG_NOSIGNAL);
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
          }
        }).detach();
      }
    });
  }
  const Endpoint& endpoint() const { return m_endpoint; }

 private:
  platform::UniqueFd m_listener;
  Endpoint m_endpoint;
  std::thread m_thread;
};

// Made once, on the main thread (so the namespace covers every later
// thread), and kept for the whole run: the bare relay filters one unused uid
// and the engine's relay another.
struct Setup {
  std::string why_not;
  uid_t bareUid = 0;
  uid_t engineUid = 0;
  uid_t coreUid = 0;
  std::unique_ptr<Server> server;
  std::unique_ptr<BulkServer> bulkServer;
  std::unique_ptr<platform::nrvfire::Engine> coreEngine;
  std::unique_ptr<core::service::CStreamInspector> inspector;
  IPyrolithControl* coreControl = nullptr;
  PassEverything passEverything;
  std::unique_ptr<OutboundInterceptor> bareRelay;
  std::unique_ptr<platform::nrvfire::Engine> engine;
  AllowEverything plugin;
  IPyrolithControl* control = nullptr;
  std::map<std::pair<int, bool>, double> medians;
  std::map<int, double> rps;
  double directBulk = 0;
};

// Registers a point product on `engine` with one policy whose rule sends
// every TCP connection to `pluginId`, runs `registerPlugin` with the control
// object, and starts the relay for `uid` with the table `table`. The
// registration stays for the whole run. "" when all of it worked.
std::string RegisterAndIntercept(platform::nrvfire::Engine& engine, const GUID& policyId, const GUID& ruleId,
                                 const GUID& pluginId, const std::function<bool(IPyrolithControl*)>& registerPlugin,
                                 uid_t uid, const std::string& table, IPyrolithControl** control) {
  if (!bench::RegisterPluginForAll(engine, {kClass, kProduct, policyId, ruleId, pluginId}, registerPlugin, control)) {
    return "cannot register with the engine";
  }
  auto log = std::make_shared<std::pair<std::mutex, std::string>>();
  platform::nrvfire::RelaySourceOptions relay;
  relay.filteredUids = {uid};
  relay.tableName = table;
  relay.log = [log](std::string_view line) {
    std::lock_guard lock(log->first);
    log->second.assign(line);
  };
  engine.AddSource(std::make_unique<platform::nrvfire::RelayConnectionSource>(relay));
  auto session = NfTablesSocket::Open();
  if (session == nullptr || !session->HasTable(table)) {
    std::lock_guard lock(log->first);
    return "the relay of " + table + " did not start: " + log->second;
  }
  return {};
}

std::string StartEngine(Setup& s) {
  s.engine = std::make_unique<platform::nrvfire::Engine>(platform::nrvfire::EngineOptions{});
  return RegisterAndIntercept(
      *s.engine, kPolicy, kRule, kPlugin,
      [&s](IPyrolithControl* control) {
        IStreamInspectSink* sink = nullptr;
        return control->RegisterUserModePlugin(kPlugin, &s.plugin, IID_IStreamInspectSink, &sink) == 0;
      },
      s.engineUid, "kinshield_engine", &s.control);
}

// The core's side: the stream inspector registered with an engine of its
// own, its rule calling the inspector for every TCP connection, and a
// session manager whose filters ask a client that is logged in and allows
// everything.
std::string StartCore(Setup& s) {
  using namespace core::service;
  s.inspector = bench::AllowingInspector(s.coreUid);

  s.coreEngine = std::make_unique<platform::nrvfire::Engine>(platform::nrvfire::EngineOptions{});
  return RegisterAndIntercept(
      *s.coreEngine, kCorePolicy, kCoreRule, kStreamInspectorPluginId,
      [&s](IPyrolithControl* control) { return s.inspector->RegisterPlugin(control) == 0; }, s.coreUid,
      "kinshield_core", &s.coreControl);
}

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->why_not = testing::EnterPrivateNetwork();
    if (!s->why_not.empty()) return s;
    const UidRange range = ReadLoginDefsUidRange();
    s->engineUid = testing::UnusedOrdinaryUid();
    std::vector<uid_t> free;
    for (std::uint32_t uid = s->engineUid - 1; uid >= range.min && free.size() < 2; --uid) {
      if (getpwuid(uid) == nullptr) free.push_back(uid);
    }
    s->bareUid = free.at(0);
    s->coreUid = free.at(1);
    s->server = std::make_unique<Server>();
    s->bulkServer = std::make_unique<BulkServer>();
    s->bareRelay = std::make_unique<OutboundInterceptor>(&s->passEverything);
    InterceptorConfig config;
    config.uids = {s->bareUid};
    if (!s->bareRelay->Start(config, &s->why_not)) {
      s->why_not = "cannot start the relay: " + s->why_not;
      return s;
    }
    s->why_not = StartEngine(*s);
    if (s->why_not.empty()) s->why_not = StartCore(*s);
    return s;
  }();
  return *setup;
}

// A connected socket to the server, made as the path's filtered uid (so the
// redirect rules send it through that path's relay) or as root.
platform::UniqueFd Connect(int path, const Endpoint* to = nullptr) {
  Setup& s = TheSetup();
  const uid_t uid = path == kDirect      ? 0
                    : path == kBareRelay ? s.bareUid
                    : path == kCoreFilter ? s.coreUid
                                          : s.engineUid;
  if (uid != 0) syscall(SYS_setfsuid, uid);
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (uid != 0) syscall(SYS_setfsuid, 0);
  const int on = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = (to != nullptr ? *to : s.server->endpoint()).ToSockaddr(&ss);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return platform::UniqueFd();
  return fd;
}

bool RoundTrip(int fd) {
  const std::string& request = Request();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char response[kResponseSize];
  return ReadExactly(fd, response, Response().size());
}

// The core finds a connection's user from its process, so the core's path is
// measured from a child process running as the core's filtered uid: the
// child times each request itself and sends the time back (the pipe between
// the two is not measured). Only system calls after the fork: the benchmark
// has threads.
class UserWorker {
 public:
  UserWorker(uid_t uid, const Endpoint& server) {
    const std::string& request = Request();
    const std::size_t responseSize = Response().size();
    platform::UniqueFd childCommand;
    platform::UniqueFd childAnswer;
    if (!platform::OpenPipe(childCommand, m_command, O_CLOEXEC) ||
        !platform::OpenPipe(m_answer, childAnswer, O_CLOEXEC)) {
      return;
    }
    sockaddr_storage ss{};
    const socklen_t len = server.ToSockaddr(&ss);
    m_pid = fork();
    if (m_pid == 0) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0) {
        _exit(1);
      }
      int kept = -1;
      char command = 0;
      char response[kResponseSize];
      while (read(childCommand.Get(), &command, 1) == 1 && command != 'q') {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        int fd = command == 'k' ? kept : -1;
        if (fd < 0) {
          fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            platform::CloseInChild(fd);  // system calls only, here
            fd = -1;
          }
          if (command == 'k') kept = fd;
        }
        const bool ok = fd >= 0 &&
                        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                        ReadExactly(fd, response, responseSize);
        if (command == 'n') platform::CloseInChild(fd);
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double micros = ok ? (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3 : -1;
        if (write(childAnswer.Get(), &micros, sizeof micros) != static_cast<ssize_t>(sizeof micros)) break;
      }
      _exit(0);
    }
  }
  ~UserWorker() {
    if (m_command) {
      const char quit = 'q';
      [[maybe_unused]] ssize_t n = write(m_command.Get(), &quit, 1);
      m_command.Reset();
    }
    m_answer.Reset();
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  // One request on the kept connection ('k') or a new one ('n'); its time in
  // microseconds, negative when it failed.
  double Time(char command) {
    double micros = -1;
    if (write(m_command.Get(), &command, 1) != 1 ||
        read(m_answer.Get(), &micros, sizeof micros) != static_cast<ssize_t>(sizeof micros)) {
      return -1;
    }
    return micros;
  }

 private:
  pid_t m_pid = -1;
  platform::UniqueFd m_command;  // our end of the child's commands
  platform::UniqueFd m_answer;   // our end of its times
};

// Args: the path, a new connection per request (0/1).
void BM_Requests(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Setup& s = TheSetup();
  const int path = static_cast<int>(state.range(0));
  const bool fresh = state.range(1) != 0;
  if (path != kDirect && !s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  s.plugin.inspect = path == kEngineInspect;
  std::unique_ptr<UserWorker> worker;
  if (path == kCoreFilter) worker = std::make_unique<UserWorker>(s.coreUid, s.server->endpoint());
  platform::UniqueFd kept = fresh || worker ? platform::UniqueFd() : Connect(path);
  if (!fresh && !worker && !kept) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    if (worker) {
      const double took = worker->Time(fresh ? 'n' : 'k');
      if (took < 0) {
        state.SkipWithError("request failed");
        break;
      }
      state.SetIterationTime(took / 1e6);
      micros.push_back(took);
      continue;
    }
    const auto start = Clock::now();
    platform::UniqueFd own = fresh ? Connect(path) : platform::UniqueFd();
    const int fd = fresh ? own.Get() : kept.Get();
    const bool ok = fd >= 0 && RoundTrip(fd);
    own.Reset();
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  kept.Reset();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(PathName(path)) + (fresh ? ", new connection each" : ", kept connection"));
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  const double median = micros[micros.size() / 2];
  s.medians[{path, fresh}] = median;
  state.counters["median_us"] = median;
  const auto direct = s.medians.find({kDirect, fresh});
  if (path != kDirect && direct != s.medians.end()) state.counters["added_us"] = median - direct->second;
}
BENCHMARK(BM_Requests)
    ->ArgsProduct({{kDirect, kBareRelay, kEngineAllow, kEngineInspect, kCoreFilter}, {0, 1}})
    ->ArgNames({"path", "new"})
    ->UseManualTime();

// Requests per second with several programs at once, as a load tool would
// measure it: kParallel processes as the path's uid, each sending requests on
// a kept connection for kBusyFor and counting the answers. Counter: rps, and
// share, its ratio to the direct path's.
constexpr int kParallel = 8;
constexpr auto kBusyFor = std::chrono::milliseconds(1000);

// Runs in a forked child: only system calls (the benchmark has threads).
[[noreturn]] void CountRequests(uid_t uid, const sockaddr_storage& to, socklen_t length, int report) {
  if (uid != 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
                   syscall(SYS_setresuid, uid, uid, uid) != 0)) {
    _exit(1);
  }
  const std::string& request = Request();
  const std::size_t responseSize = Response().size();
  char response[kResponseSize];
  long count = -1;
  const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) {
    count = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long limitNs = std::chrono::nanoseconds(kBusyFor).count();
    for (;;) {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
          !ReadExactly(fd, response, responseSize)) {
        count = -1;
        break;
      }
      ++count;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) >= limitNs) break;
    }
  }
  [[maybe_unused]] ssize_t n = write(report, &count, sizeof count);
  _exit(0);
}

void BM_Throughput(benchmark::State& state) {
  Setup& s = TheSetup();
  const int path = static_cast<int>(state.range(0));
  if (path != kDirect && !s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  s.plugin.inspect = path == kEngineInspect;
  const uid_t uid = path == kDirect      ? 0
                    : path == kBareRelay ? s.bareUid
                    : path == kCoreFilter ? s.coreUid
                                          : s.engineUid;
  Request();
  Response();
  sockaddr_storage to{};
  const socklen_t length = s.server->endpoint().ToSockaddr(&to);
  double rps = 0;
  for (auto _ : state) {
    platform::UniqueFd reportsRead, reportsWrite;
    if (!platform::OpenPipe(reportsRead, reportsWrite, O_CLOEXEC)) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < kParallel; ++i) {
      const pid_t child = fork();
      if (child == 0) CountRequests(uid, to, length, reportsWrite.Get());
      children.push_back(child);
    }
    reportsWrite.Reset();
    long total = 0;
    bool failed = false;
    for (int i = 0; i < kParallel; ++i) {
      long count = -1;
      if (read(reportsRead.Get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count < 0) failed = true;
      total += std::max(count, 0L);
    }
    reportsRead.Reset();
    for (const pid_t child : children) waitpid(child, nullptr, 0);
    if (failed) {
      state.SkipWithError("a request failed");
      return;
    }
    rps = total / std::chrono::duration<double>(kBusyFor).count();
    state.SetIterationTime(std::chrono::duration<double>(kBusyFor).count());
  }
  s.rps[path] = rps;
  state.counters["rps"] = rps;
  if (path != kDirect && s.rps.count(kDirect) != 0) state.counters["share"] = rps / s.rps[kDirect];
  state.SetLabel(std::string(PathName(path)) + ", " + std::to_string(kParallel) + " programs at once");
}
BENCHMARK(BM_Throughput)
    ->Arg(kDirect)
    ->Arg(kBareRelay)
    ->Arg(kEngineAllow)
    ->Arg(kEngineInspect)
    ->Arg(kCoreFilter)
    ->ArgName("path")
    ->Iterations(1)
    ->UseManualTime();

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A 64 MiB download on one connection: direct, and through the bare relay
// with every chunk shown to the handler (inspect 1), with none (0), or with
// the first shown and the rest passed unasked (2). Counters: MBps, and
// share, its ratio to the direct path's.
void BM_Bulk(benchmark::State& state) {
  Setup& s = TheSetup();
  const int path = static_cast<int>(state.range(0));
  const bool inspect = state.range(1) != 0;
  const bool passRest = state.range(1) == 2;
  if (path != kDirect && !s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  s.passEverything.inspect = inspect;
  s.passEverything.passTo = passRest && s.bareRelay ? &s.bareRelay->relay() : nullptr;
  std::vector<char> buffer(1 << 20);
  double seconds = 0;
  std::size_t bytes = 0;
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    platform::UniqueFd owned = Connect(path, &s.bulkServer->endpoint());
    const int fd = owned.Get();
    std::size_t got = 0;
    if (fd >= 0 && send(fd, "g", 1, MSG_NOSIGNAL) == 1) {
      for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    owned.Reset();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kBulkSize) {
      state.SkipWithError("short download");
      break;
    }
    state.SetIterationTime(took);
    seconds += took;
    bytes += got;
  }
  s.passEverything.inspect = true;
  s.passEverything.passTo = nullptr;
  if (seconds <= 0) return;
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MBps"] = mbps;
  // The whole process's processor time per GB moved: server, program and
  // relay threads together, so the relay's own cost is the difference to the
  // direct path's.
  state.counters["cpu_s_per_GB"] = (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(bytes) / 1e9);
  if (path == kDirect) s.directBulk = mbps;
  if (path != kDirect && s.directBulk > 0) state.counters["share"] = mbps / s.directBulk;
  const char* how = passRest ? ", first chunk shown, the rest passed" : inspect ? ", chunks shown" : ", not inspected";
  state.SetLabel(std::string(PathName(path)) + (path == kDirect ? "" : how));
}
BENCHMARK(BM_Bulk)
    ->Args({kDirect, 0})
    ->Args({kBareRelay, 1})
    ->Args({kBareRelay, 0})
    ->Args({kBareRelay, 2})
    ->ArgNames({"path", "inspect"})
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
