// What a line of the core's debug log costs: with LogLevel 0 (the normal
// case) every trace of the inspector and the filter pays one registry read,
// which should stay about a microsecond; with logging on, one formatted line
// and one write. Runs under its own temporary root (as root, since the
// setting lives under HKEY_LOCAL_MACHINE).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_root.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"

namespace {

using core::service::CCoreDebugLog;

bench::ScratchRoot g_root;  // before anything touches the registry or the data folder

void SetLevel(DWORD level) {
  core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, level);
}

void BM_LogStatusWhileOff(benchmark::State& state) {
  SetLevel(0);
  auto log = CCoreDebugLog::Create();
  for (auto _ : state) log->LogStatus(L"[KSD_WSS] CStreamInspector::Connect() - Connection Record : ");
}
BENCHMARK(BM_LogStatusWhileOff);

void BM_GetInstanceAndLogWhileOff(benchmark::State& state) {
  SetLevel(0);
  for (auto _ : state) CCoreDebugLog::CurrentOrDropping()->LogStatus(L"CFilter::InspectOutbound");
}
BENCHMARK(BM_GetInstanceAndLogWhileOff);

void BM_LogStatusWhileOn(benchmark::State& state) {
  SetLevel(1);
  const std::filesystem::path file = std::filesystem::path(g_root.path) / "bench.log";
  CCoreDebugLog log(file);
  for (auto _ : state) log.LogStatus(L"[KSD_WSS] CStreamInspector::Inspect() - a line of ordinary length");
  SetLevel(0);
}
BENCHMARK(BM_LogStatusWhileOn);

}  // namespace
