// Usage-log lines per second: records formatted, queued and written by the
// usage-logging thread into the day's file against the direct path, the
// same scrambled lines appended to a file (opened and closed a line)
// straight from the calling thread. Both run in one iteration; the counters
// give lines per second and the ratio of our path to the direct one. Each
// batch's time holds the logging thread's pause to gather the lines of a
// wake (40 ms) once: this is the time until a batch is in the file, not the
// thread's cost per line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "client/settings/usage_log_settings.h"
#include "client/usagelog/usage_log_files.h"
#include "client/usagelog/usage_log_gate.h"
#include "client/usagelog/usage_log_queue.h"
#include "client/usagelog/usage_logging_thread.h"
#include "common/fieldtext/scrambled_file.h"

namespace {

bench::ScratchRoot g_root;

using namespace client::usagelog;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 256;

std::uintmax_t SizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

void BM_UsageLogLines(benchmark::State& state) {
  client::settings::UsageLogSettings settings;  // every record logged
  std::vector<CUsageLogRequestURL> records;
  for (int i = 0; i < kBatch; ++i) {
    records.emplace_back(client::usagelog::CUrlRecord(L"http://site" + std::to_wstring(i) + L".example/page?id=" +
                                                      std::to_wstring(i * 7)),
                         i % 5 == 0, static_cast<std::uint64_t>(i));
  }
  const std::filesystem::path daily = DailyLogPath();
  const std::filesystem::path direct = GetLogFolder() / "direct.log";
  StartUsageLoggingThread();

  double ours = 0;
  double bare = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    std::filesystem::remove(daily);
    std::filesystem::remove(direct);
    std::uintmax_t expected = 0;
    for (const auto& r : records) expected += 2 * r.FormatLine().size();

    const auto start = Clock::now();
    for (const auto& r : records) SubmitUsageLogLine(settings, r);
    while (SizeOf(daily) < expected) std::this_thread::yield();
    const auto middle = Clock::now();
    for (const auto& r : records) {
      std::ofstream out(direct, std::ios::binary | std::ios::app);
      common::fieldtext::WriteScrambledLine(out, r.FormatLine());
    }
    const auto end = Clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    bare += std::chrono::duration<double>(end - middle).count();
    lines += kBatch;
  }
  StopUsageLoggingThread();
  state.counters["lines_per_s"] = static_cast<double>(lines) / ours;
  state.counters["direct_per_s"] = static_cast<double>(lines) / bare;
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_UsageLogLines)->UseRealTime();

}  // namespace
