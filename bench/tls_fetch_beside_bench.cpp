// A member's HTTPS while the certificate of another server of hers is being
// fetched and that server never answers. Each of her connections is a new
// connection and its ClientHello, decided by the core (the stream inspector,
// her filter, a client played in-process that lets every site through and
// wants encrypted sites categorised) as the service decides it; the engine
// runs in-process over the simulator's connections, so no socket is used
// but the certificate fetches'. Each kind of her HTTPS is measured quiet
// and beside a stalled server (one connection of hers whose hello's
// certificate is fetched from a server that took the fetch's connection
// and never answers its handshake, for the whole row), in one run:
//   - "443": a connection to port 443 (its connect's site check, the
//     hello's name asked);
//   - "fetched": a connection to another port whose hello names a new site
//     each time, so that the certificate the server gives for that name is
//     fetched for each (a stand-in TLS server on the loopback).
// Counters: ms per connection; on a row beside the stalled server, its
// ratio to the quiet row of its kind and the difference in ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/allowing_sessions.h"
#include "bench/bench_root.h"
#include "bench/plugin_policy.h"
#include "core/service/connection/testing/tls_hello_bytes.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/sslsite/ssl_site_identity.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/testing/simulator.h"
#include "platform/tls/testing/stand_in_tls_server.h"

namespace {

bench::ScratchRoot g_root;

using namespace std::chrono_literals;
using platform::nrvfire::SimConnect;
using platform::tls::testing::StandInTlsServer;
using platform::tls::testing::TestCertificate;

constexpr GUID kClass = {0x7A3C10E4, 0x51B2, 0x4C0D, {0x8E, 0x21, 0x5B, 0x90, 0x13, 0x6D, 0x04, 0x01}};
constexpr GUID kProduct = {0x7A3C10E4, 0x51B2, 0x4C0D, {0x8E, 0x21, 0x5B, 0x90, 0x13, 0x6D, 0x04, 0x02}};
constexpr GUID kPolicy = {0x7A3C10E4, 0x51B2, 0x4C0D, {0x8E, 0x21, 0x5B, 0x90, 0x13, 0x6D, 0x04, 0x03}};
constexpr GUID kRule = {0x7A3C10E4, 0x51B2, 0x4C0D, {0x8E, 0x21, 0x5B, 0x90, 0x13, 0x6D, 0x04, 0x04}};

constexpr std::uint32_t kHerUid = 41001;  // a made-up member
constexpr std::uint32_t kBrowserPid = 4242;
const TestCertificate kSite{{{"O", "Kinshield Test"}, {"CN", "site.kinshield.test"}}};

struct Setup {
  std::string whyNot;
  StandInTlsServer site{kSite};
  platform::nrvfire::Engine engine{platform::nrvfire::EngineOptions{}};
  std::unique_ptr<core::service::CStreamInspector> inspector;
  NrvFire::IPyrolithControl* control = nullptr;
  // Each row's own: the simulator looks at every connection it made for
  // its timers, so a row that came later would pay for the rows before.
  std::unique_ptr<platform::nrvfire::Simulator> sim;
  int names = 0;  // the sites named so far: each hello's name is new
};

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    // As installed: the logging key exists, with logging off.
    core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 0);
    if (!s->site.ok()) {
      s->whyNot = "no stand-in TLS server";
      return s;
    }
    bench::AllowingParts her;
    her.categorizeSsl = true;
    her.sites = [] {
      // No fetch of the run reaches these bounds: the stalled one lasts its
      // row.
      core::service::SSLSiteOptions options;
      options.limits = {10min, 10min};
      return std::make_unique<core::service::SSLSiteIdentity>(std::move(options));
    };
    s->inspector = bench::AllowingInspector(kHerUid, std::move(her));
    const bool registered = bench::RegisterPluginForAll(
        s->engine, {kClass, kProduct, kPolicy, kRule, core::service::kStreamInspectorPluginId},
        [s](NrvFire::IPyrolithControl* control) { return s->inspector->RegisterPlugin(control) == 0; },
        &s->control);
    if (!registered) s->whyNot = "cannot register the core's plug-in with the engine";
    return s;
  }();
  return *setup;
}

// A connection of her browser to 127.0.0.1:`port`.
std::size_t Open(Setup& s, std::uint16_t port) {
  SimConnect plan;
  plan.processId = kBrowserPid;
  plan.userId = kHerUid;
  plan.process = platform::nrvfire::ProcessFacts{kBrowserPid, L"/usr/bin/firefox", kHerUid};
  plan.remoteAddress = {{127, 0, 0, 1}, NrvFire::FW_IP_VERSION_4};
  plan.remotePort = port;
  return s.sim->Connect(plan);
}

// One of her HTTPS connections: opened, its hello sent and decided, closed.
// True when the hello went on to the server.
bool HerHttps(Setup& s, std::uint16_t port, const std::string& hello) {
  const std::size_t c = Open(s, port);
  s.sim->Send(c, hello);
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool passed = false;
  while (!(passed = s.sim->Record(c).toRemote == hello) && !s.sim->Record(c).reset &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  s.sim->Close(c);
  return passed;
}

// A connection whose hello's certificate is being fetched from `silent`,
// which has taken the fetch's connection and holds it without a byte.
std::optional<std::size_t> Stall(Setup& s, StandInTlsServer& silent) {
  const std::size_t c = Open(s, silent.port());
  s.sim->Feed(c, NrvFire::FW_DIRECTION_OUTBOUND,
              core::service::testing::ClientHello("stalled-" + std::to_string(++s.names) + ".test"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (silent.Accepted() == 0) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return c;
}

std::string HelloNaming(Setup& s, int kind) {
  return core::service::testing::ClientHello(kind == 0 ? std::string("fine.test")
                                                       : "fine-" + std::to_string(++s.names) + ".test");
}

std::uint16_t PortOf(Setup& s, int kind) { return kind == 0 ? 443 : s.site.port(); }

// The member's first connections start what stays (her decision worker,
// her fetcher's loop, the first refresh of her lists, the failed fetch of
// port 443's certificate): made before the rows, which then measure the
// same steady road.
void WarmUp(Setup& s) {
  s.sim = std::make_unique<platform::nrvfire::Simulator>(s.engine.flows());
  for (int kind : {0, 1}) {
    for (int i = 0; i < 20; ++i) HerHttps(s, PortOf(s, kind), HelloNaming(s, kind));
  }
  s.sim.reset();
}

std::map<int, double> g_quietMs;

void BM_HerHttps(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.whyNot.empty()) {
    state.SkipWithError(s.whyNot.c_str());
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  const bool beside = state.range(1) == 1;
  [[maybe_unused]] static const bool warm = (WarmUp(s), true);
  s.sim = std::make_unique<platform::nrvfire::Simulator>(s.engine.flows());
  std::unique_ptr<StandInTlsServer> silent;
  std::optional<std::size_t> stalled;
  if (beside) {
    silent = std::make_unique<StandInTlsServer>(kSite, StandInTlsServer::Behaviour::Silent);
    if (silent->ok()) stalled = Stall(s, *silent);
    if (!stalled) {
      state.SkipWithError("no stalled fetch could be set up");
      return;
    }
  }
  const std::uint16_t port = PortOf(s, kind);
  std::int64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!HerHttps(s, port, HelloNaming(s, kind))) ++refused;
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  if (beside) {
    // Still held at the row's end: the row ran beside it throughout.
    if (silent->Accepted() != 1 || !s.sim->Record(*stalled).toRemote.empty()) {
      state.SkipWithError("the stalled fetch ended during the row");
    }
    silent->Release();
    s.sim->Close(*stalled);
  }
  s.sim.reset();
  if (refused != 0) state.SkipWithError("a hello of hers was not let through");
  const double ms = state.iterations() == 0 ? 0 : spent.count() / static_cast<double>(state.iterations());
  state.counters["ms_per_conn"] = ms;
  if (!beside) {
    g_quietMs[kind] = ms;
  } else if (g_quietMs.count(kind) != 0 && g_quietMs[kind] > 0) {
    state.counters["ratio"] = ms / g_quietMs[kind];
    state.counters["extra_ms"] = ms - g_quietMs[kind];
  }
  state.SetLabel(std::string(kind == 0 ? "443" : "fetched") + (beside ? ", beside a stalled server" : ", quiet"));
}

// As many connections in each row of a kind: the simulator's own cost grows
// with the connections of its row.
BENCHMARK(BM_HerHttps)
    ->ArgsProduct({{0}, {0, 1}})
    ->ArgNames({"kind", "beside"})
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HerHttps)
    ->ArgsProduct({{1}, {0, 1}})
    ->ArgNames({"kind", "beside"})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
