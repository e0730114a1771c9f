// netwedge's cost, each road measured against the same road without the
// driver in one run ("ratio" is ours over the direct one):
// - a 200 MB download from nginx through the real-frame road (TAP, the
//   driver with a passing client, a packet socket on a veth pair) against
//   the same download over a veth pair set up the same way without it
//   (root: the benchmark makes its own network namespaces);
// - frames per second at 64-byte frames through the emulated card, the
//   driver with a passing client and the stack above it, against handing
//   the same frames straight from the card's side to the stack's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_root.h"
#include "drivers/netwedge/testing/test_client.h"
#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ndis_world.h"
#include "drivers/runner/driver_loader.h"
#include "tests/e2e/netwedge/wedge_network.h"

namespace {

bench::ScratchRoot g_root;

constexpr std::size_t kDownloadBytes = 200u << 20;

double Seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int status = wedgetest::RunCommand(command);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? seconds : -1;
}

void BM_RealFrameDownload(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces)");
    return;
  }
  // The network's programs end with it, at the end of this function.
  auto network = std::make_unique<wedgetest::WedgeNetwork>();
  const std::filesystem::path folder = std::filesystem::path(g_root.path) / "wedge";
  std::filesystem::create_directories(folder);
  std::string why = network->Build(folder, kDownloadBytes);
  if (why.empty()) why = network->AddDirectPair();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  wedgetest::WedgeHost host;
  const std::string started = host.Start(KS_WEDGEHOST_PROGRAM, *network, false);
  if (!started.empty()) {
    state.SkipWithError(started.c_str());
    return;
  }
  const std::string curl = "curl -s -f --max-time 600 -o /dev/null http://";
  double ours = 0;
  double direct = 0;
  for (auto _ : state) {
    const double a = Seconds(curl + wedgetest::kServerAddress + ":8080/big.bin");
    const double b = Seconds(curl + "10.78.0.2:8080/big.bin");
    if (a < 0 || b < 0) {
      state.SkipWithError("a download failed");
      break;
    }
    ours += a;
    direct += b;
  }
  host.Stop();
  if (ours <= 0 || direct <= 0) return;
  const double megabytes = static_cast<double>(kDownloadBytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["driver_MBps"] = megabytes / ours;
  state.counters["direct_MBps"] = megabytes / direct;
  state.counters["ratio"] = ours / direct;
}
BENCHMARK(BM_RealFrameDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SmallFramesPerSecond(benchmark::State& state) {
  ntemu::EmulatedKernel kernel;
  std::size_t seen = 0;
  double ours = 0;
  double direct = 0;
  constexpr int kFrames = 20000;
  {
    ntemu::NdisWorld world;
    driverrunner::LoadedDriver driver(*driverrunner::FindDriverImage(u"netwedge"));
    if (driver.Load() != STATUS_SUCCESS) {
      state.SkipWithError("netwedge did not start");
      return;
    }
    ntemu::AdapterConfig config;
    config.name = u"\\Device\\bench0";
    config.upperBinding = u"\\Device\\netwedge_bench0";
    config.address = {2, 0, 0, 0, 0, 1};
    auto card = std::make_unique<ntemu::EmulatedAdapter>(world, config, [&](const UCHAR* f, std::size_t n) { seen += f[n - 1]; });
    world.BindAdapter(*card);
    auto stack = std::make_unique<ntemu::UpperProtocol>(world, config.upperBinding, [&](const UCHAR* f, std::size_t n) {
      seen += f[n - 1];
    });
    auto client = std::make_unique<netwedge::testing::TestClient>();
    client->Attach(world);
    std::vector<UCHAR> frame(64, 0x11);
    frame[12] = 0x08;
    frame[13] = 0x00;
    // The direct road: the frame handed from the card's side to the stack's
    // as a copy, which is what the stack above is given in both cases.
    std::vector<UCHAR> copy(64);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
        card->IndicatePacket(frame.data(), frame.size());
        stack->Send(frame.data(), frame.size());
      }
      const auto middle = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        seen += copy[63];
        std::memcpy(copy.data(), frame.data(), frame.size());
        seen += copy[63];
        benchmark::DoNotOptimize(copy.data());
      }
      const auto end = std::chrono::steady_clock::now();
      ours += std::chrono::duration<double>(middle - start).count();
      direct += std::chrono::duration<double>(end - middle).count();
    }
    stack.reset();
    world.UnbindAdapter(*card);
    card.reset();
    driver.Unload();
  }
  benchmark::DoNotOptimize(seen);
  const double frames = 2.0 * kFrames * static_cast<double>(state.iterations());
  state.counters["driver_frames_per_s"] = frames / ours;
  state.counters["direct_frames_per_s"] = frames / direct;
  state.counters["ratio"] = ours / direct;
}
BENCHMARK(BM_SmallFramesPerSecond)->UseRealTime();

}  // namespace
