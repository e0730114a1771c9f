// Requests per second and median latency of a small HTTP-like exchange (a
// 100-byte request, a 200-byte response) against a loopback server, in one
// run: reached directly, through the bare relay, and through interception
// with the firewall engine and an allow-everything plug-in (which allows at
// connect, or looks at every chunk and allows it). Each path is measured over
// a kept connection and with a new connection per request, which adds the
// relay's accept, owner lookup and upstream connect and the engine's flow.
//
// Counters: median_us per request, and added_us, its difference from the
// direct path of the same connection mode.
//
// Needs root: it enters a network namespace of its own and installs the
// redirect rules there; otherwise the relayed cases are skipped with the
// reason. The measuring thread takes a filtered uid as its file-system uid
// only, which is the uid a new socket carries.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "platform/netfilter/netns_testing.h"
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

enum Path { kDirect = 0, kBareRelay = 1, kEngineAllow = 2, kEngineInspect = 3 };

const char* PathName(int path) {
  switch (path) {
    case kDirect:
      return "direct";
    case kBareRelay:
      return "bare relay";
    case kEngineAllow:
      return "engine, allowed at connect";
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

class PassEverything : public RelayHandler {
 public:
  ConnectDecision OnConnect(const ConnectionInfo&) override { return ConnectDecision::Allow(true); }
  DataDecision OnData(const ConnectionInfo&, Direction, std::string_view) override { return DataDecision::Pass(); }
  void OnClosed(const ConnectionInfo&, CloseReason) override {}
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

// Answers every 100-byte request with 200 bytes; a thread per connection,
// which ends with it.
class Server {
 public:
  Server() : listener_(testing::ListenOn(Endpoint::Loopback4(0))) {
    endpoint_ = *LocalEndpointOf(listener_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] {
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char request[kRequestSize];
          char response[kResponseSize];
          std::memset(response, 'R', sizeof response);
          while (ReadExactly(fd, request, sizeof request)) {
            if (send(fd, response, sizeof response, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof response)) break;
          }
          close(fd);
        }).detach();
      }
    });
  }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  int listener_;
  Endpoint endpoint_;
  std::thread thread_;
};

// Made once, on the main thread (so the namespace covers every later
// thread), and kept for the whole run: the bare relay filters one unused uid
// and the engine's relay another.
struct Setup {
  std::string why_not;
  uid_t bareUid = 0;
  uid_t engineUid = 0;
  std::unique_ptr<Server> server;
  PassEverything passEverything;
  std::unique_ptr<OutboundInterceptor> bareRelay;
  std::unique_ptr<platform::nrvfire::Engine> engine;
  AllowEverything plugin;
  IRegisterPointProduct* factory = nullptr;
  IPyrolithControl* control = nullptr;
  std::map<std::pair<int, bool>, double> medians;
  std::mutex logMutex;
  std::string lastLog;
};

std::string StartEngine(Setup& s) {
  platform::nrvfire::EngineOptions options;
  s.engine = std::make_unique<platform::nrvfire::Engine>(options);
  IRegisterPointProduct* factory = s.engine->CreateFactory();
  IPyrolithControl* control = nullptr;
  IPolicyManager* manager = nullptr;
  IPolicyBuilder* policy = nullptr;
  IRuleBuilder* rules = nullptr;
  IStreamInspectSink* sink = nullptr;
  const bool ok = factory->RegisterPointProduct(&control, kClass, kProduct) == 0 &&
                  control->GetPolicyManager(&manager, IID_IPolicyManager) == 0 &&
                  manager->CreatePolicyBuilder(&policy) == 0 && policy->SetPolicyId(kPolicy, FW_POLICY_TYPE_STREAM) == 0 &&
                  manager->GetRuleBuilder(&rules) == 0 && rules->CreateRule(kRule) == 0 &&
                  rules->SetAction(FW_ACTION_CALL_PLUGIN, kPlugin, 30) == 0 &&
                  rules->AddProtocolCondition(FW_PROTOCOL_TCP, 0) == 0 && policy->AddRule(rules) == 0 &&
                  manager->ApplyPolicyBuilder(policy) == 0 &&
                  control->RegisterUserModePlugin(kPlugin, &s.plugin, IID_IStreamInspectSink, &sink) == 0;
  if (rules != nullptr) rules->Release();
  if (policy != nullptr) policy->Release();
  if (manager != nullptr) manager->Release();
  // The registration stays for the whole run.
  s.factory = factory;
  s.control = control;
  if (!ok) return "cannot register with the engine";
  platform::nrvfire::RelaySourceOptions relay;
  relay.filteredUids = {s.engineUid};
  relay.tableName = "kinshield_engine";
  relay.log = [&s](std::string_view line) {
    std::lock_guard lock(s.logMutex);
    s.lastLog.assign(line);
  };
  s.engine->AddSource(std::make_unique<platform::nrvfire::RelayConnectionSource>(relay));
  auto session = NftSession::Open();
  if (session == nullptr || !session->HasTable("kinshield_engine")) {
    std::lock_guard lock(s.logMutex);
    return "the engine's relay did not start: " + s.lastLog;
  }
  return {};
}

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->why_not = testing::EnterPrivateNetwork();
    if (!s->why_not.empty()) return s;
    const UidRange range = ReadLoginDefsUidRange();
    s->engineUid = testing::UnusedOrdinaryUid();
    for (std::uint32_t uid = s->engineUid - 1; uid >= range.min; --uid) {
      if (getpwuid(uid) == nullptr) {
        s->bareUid = uid;
        break;
      }
    }
    s->server = std::make_unique<Server>();
    s->bareRelay = std::make_unique<OutboundInterceptor>(&s->passEverything);
    InterceptorConfig config;
    config.uids = {s->bareUid};
    if (!s->bareRelay->Start(config, &s->why_not)) {
      s->why_not = "cannot start the relay: " + s->why_not;
      return s;
    }
    s->why_not = StartEngine(*s);
    return s;
  }();
  return *setup;
}

// A connected socket to the server, made as the path's filtered uid (so the
// redirect rules send it through that path's relay) or as root.
int Connect(int path) {
  Setup& s = TheSetup();
  const uid_t uid = path == kDirect ? 0 : path == kBareRelay ? s.bareUid : s.engineUid;
  if (uid != 0) syscall(SYS_setfsuid, uid);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (uid != 0) syscall(SYS_setfsuid, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = s.server->endpoint().ToSockaddr(&ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool RoundTrip(int fd) {
  char request[kRequestSize];
  std::memset(request, 'q', sizeof request);
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  char response[kResponseSize];
  return ReadExactly(fd, response, sizeof response);
}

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
  int kept = fresh ? -1 : Connect(path);
  if (!fresh && kept < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = fresh ? Connect(path) : kept;
    const bool ok = fd >= 0 && RoundTrip(fd);
    if (fresh && fd >= 0) close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (kept >= 0) close(kept);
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
    ->ArgsProduct({{kDirect, kBareRelay, kEngineAllow, kEngineInspect}, {0, 1}})
    ->ArgNames({"path", "new"})
    ->UseRealTime();

}  // namespace
