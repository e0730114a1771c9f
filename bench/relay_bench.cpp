// Requests per second and latency through the transparent relay, against the
// same echo server reached directly, in one run: each request sends 64 bytes
// and reads them back, over a kept connection or over a new connection per
// request (which adds the relay's accept, owner lookup and upstream
// connect). The relay runs with an allow-everything handler that still sees
// every chunk. The AddedLatency runs time both paths in the same iterations
// and report the difference.
//
// Needs root: it enters a network namespace of its own and installs the
// redirect rules there. The measuring thread takes a filtered uid as its
// file-system uid only, which is the uid a new socket carries.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/netfilter/netns_testing.h"
#include "platform/netfilter/outbound_interceptor.h"

namespace {

using namespace platform::netfilter;

constexpr std::size_t kRequestSize = 64;

class AllowEverything : public RelayHandler {
 public:
  ConnectDecision OnConnect(const ConnectionInfo&) override { return ConnectDecision::Allow(true); }
  DataDecision OnData(const ConnectionInfo&, Direction, std::string_view) override { return DataDecision::Pass(); }
  void OnClosed(const ConnectionInfo&, CloseReason) override {}
};

// An echo server with a thread per connection; the threads end with their
// connections.
class Server {
 public:
  Server() : listener_(testing::ListenOn(Endpoint::Loopback4(0))) {
    endpoint_ = *LocalEndpointOf(listener_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            if (send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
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

struct Setup {
  std::string why_not;
  uid_t uid = 0;
  AllowEverything handler;
  std::unique_ptr<OutboundInterceptor> interceptor;
  std::unique_ptr<Server> server;
};

// Made once, on the main thread (so the namespace covers every later
// thread), and kept for the whole run.
Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->why_not = testing::EnterPrivateNetwork();
    if (!s->why_not.empty()) return s;
    s->uid = testing::UnusedOrdinaryUid();
    s->server = std::make_unique<Server>();
    s->interceptor = std::make_unique<OutboundInterceptor>(&s->handler);
    InterceptorConfig config;
    config.uids = {s->uid};
    if (!s->interceptor->Start(config, &s->why_not)) s->why_not = "cannot start the relay: " + s->why_not;
    return s;
  }();
  return *setup;
}

// A connected socket to the server, made as the filtered uid when `relayed`
// (so the redirect rules send it through the relay) and as root otherwise.
int Connect(bool relayed) {
  Setup& s = TheSetup();
  if (relayed) syscall(SYS_setfsuid, s.uid);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relayed) syscall(SYS_setfsuid, 0);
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
  std::memset(request, 'r', sizeof request);
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  std::size_t got = 0;
  char reply[kRequestSize];
  while (got < sizeof reply) {
    const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One request; over `kept` when it is open, else over a new connection.
bool Request(bool relayed, int kept) {
  if (kept >= 0) return RoundTrip(kept);
  const int fd = Connect(relayed);
  if (fd < 0) return false;
  const bool ok = RoundTrip(fd);
  close(fd);
  return ok;
}

// Args: relayed (0/1), a new connection per request (0/1).
void BM_Requests(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  const bool relayed = state.range(0) != 0;
  const bool fresh = state.range(1) != 0;
  const int kept = fresh ? -1 : Connect(relayed);
  if (!fresh && kept < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!Request(relayed, kept)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (kept >= 0) close(kept);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(relayed ? "relayed" : "direct") + (fresh ? ", new connection each" : ", kept connection"));
}
BENCHMARK(BM_Requests)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// Arg: a new connection per request (0/1). Counters in microseconds.
void BM_AddedLatency(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  const bool fresh = state.range(0) != 0;
  const int direct = fresh ? -1 : Connect(false);
  const int relayed = fresh ? -1 : Connect(true);
  Clock::duration direct_total{};
  Clock::duration relayed_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok_direct = Request(false, direct);
    const auto t1 = Clock::now();
    const bool ok_relayed = Request(true, relayed);
    const auto t2 = Clock::now();
    if (!ok_direct || !ok_relayed) {
      state.SkipWithError("request failed");
      break;
    }
    direct_total += t1 - t0;
    relayed_total += t2 - t1;
  }
  if (direct >= 0) close(direct);
  if (relayed >= 0) close(relayed);
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  const double direct_us = std::chrono::duration<double, std::micro>(direct_total).count() / n;
  const double relayed_us = std::chrono::duration<double, std::micro>(relayed_total).count() / n;
  state.counters["direct_us"] = direct_us;
  state.counters["relayed_us"] = relayed_us;
  state.counters["added_us"] = relayed_us - direct_us;
  state.SetLabel(fresh ? "new connection each" : "kept connection");
}
BENCHMARK(BM_AddedLatency)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
