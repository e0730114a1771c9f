// A reader's cost of the drivers' per-processor lock (shared acquisition of
// its own processor's slot) against a plain spin lock, both on the emulated
// kernel, measured in one run; "ratio" is ours over the plain lock.
#include <benchmark/benchmark.h>

#include <chrono>

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/per_processor_lock.h"
#include "drivers/ksupport/startup.h"
#include "drivers/ntemu/emulated_kernel.h"
#include "drivers/ntemu/ntkernel.h"

namespace {

void BM_PerProcessorLockShared(benchmark::State& state) {
  ntemu::KernelConfig config;
  config.processorCount = 4;
  config.nodeCount = 2;
  ntemu::EmulatedKernel kernel(config);
  ksupport::ImageLoaded();
  ksupport::RunStaticInitializers();
  ksupport::PerProcessorLock lock;
  lock.Initialize();
  KSPIN_LOCK plain;
  KeInitializeSpinLock(&plain);
  constexpr int kRounds = 1000;
  double ours = 0, direct = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      benchmark::DoNotOptimize(lock.AcquireShared());
      lock.ReleaseShared();
    }
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      KIRQL old = 0;
      KeAcquireSpinLock(&plain, &old);
      KeReleaseSpinLock(&plain, old);
    }
    auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    direct += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["shared_ns"] = ours * 1e9 / (static_cast<double>(state.iterations()) * kRounds);
  state.counters["ratio"] = ours / direct;
  lock.Free();
  ksupport::RunExitRoutines();
}
BENCHMARK(BM_PerProcessorLockShared)->UseRealTime();

}  // namespace
