// The cost of walking the system's processes: one snapshot of /proc, and a
// name look-up over it as the client's settings make it.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/system/process_helper.h"
#include "platform/process/process_list.h"

namespace {

void BM_TakeProcessSnapshot(benchmark::State& state) {
  std::vector<platform::process::ProcessEntry> entries;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::process::TakeProcessSnapshot(&entries));
  }
  state.counters["processes"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_TakeProcessSnapshot);

void BM_FindProcessIdByName(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::system::CProcessHelper::FindProcessIdByName(L"iTunes.exe"));
  }
}
BENCHMARK(BM_FindProcessIdByName);

}  // namespace
