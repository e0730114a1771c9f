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

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"

namespace {

using core::service::CCoreDebugLog;

struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ksbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    setenv("KINSHIELD_ROOT", path.c_str(), 1);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
} g_root;

void SetLevel(DWORD level) {
  core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, level);
}

void BM_LogStatusWhileOff(benchmark::State& state) {
  SetLevel(0);
  auto log = CCoreDebugLog::GetInstance();
  for (auto _ : state) log->LogStatus(L"[KSD_WSS] CStreamInspector::Connect() - Connection Record : ");
}
BENCHMARK(BM_LogStatusWhileOff);

void BM_GetInstanceAndLogWhileOff(benchmark::State& state) {
  SetLevel(0);
  for (auto _ : state) CCoreDebugLog::GetInstance()->LogStatus(L"CFilter::InspectOutbound");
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
