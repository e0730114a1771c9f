// Lines per second of the client's diagnostic log: a level that is off must
// cost no more than a mask test, since code logs freely at TRACE level; a
// level that is on costs a formatted line and one write. Runs under its own
// temporary root.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_root.h"
#include "common/log/lw_logger.h"
#include "platform/registry/reg_key.h"

namespace {

using common::log::LWLogger;

bench::ScratchRoot g_root;  // before anything touches the registry or the data folder

// One logger for all runs; its file is started afresh by each benchmark.
LWLogger& Logger() {
  static LWLogger* logger = [] {
    platform::registry::RegKey product;
    product.Create(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");  // lets the monitor run when we may write HKLM
    return new LWLogger();
  }();
  return *logger;
}

void Reopen() {
  LWLogger& log = Logger();
  log.Close();
  std::error_code ec;
  std::filesystem::remove(LWLogger::FileFor(L"bench"), ec);
  if (!log.Open(L"bench")) std::abort();
}

void BM_LogLevelOff(benchmark::State& state) {
  if (state.thread_index() == 0) Reopen();
  LWLogger& log = Logger();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.Log(common::log::kLevelTrace, L"value %d of %s", ++i, L"trace"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLevelOff)->Threads(1)->Threads(4);

void BM_LogLevelOn(benchmark::State& state) {
  if (state.thread_index() == 0) Reopen();
  LWLogger& log = Logger();
  int i = 0;
  for (auto _ : state) {
    if (!log.Log(common::log::kLevelError, L"value %d of %s", ++i, L"error")) state.SkipWithError("not written");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLevelOn)->Threads(1)->Threads(4);

void BM_DebugPrintOff(benchmark::State& state) {
  if (state.thread_index() == 0) Reopen();
  LWLogger& log = Logger();
  for (auto _ : state) benchmark::DoNotOptimize(log.DebugPrint(L"value %d", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugPrintOff);

}  // namespace
