// The program history's report path, which runs for every new connection on
// the member's one answering thread, against a plain append of the same
// line to a file (open, one write, close), in one run. The history starts
// with 3,000 programs. Two cases of ours: a program met for the first time
// (one line appended) and a program reported again within the minute (what
// almost every connection is: nothing written). The counters give reports
// per second and each case's ratio to the plain append.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "client/requests/program_history.h"
#include "platform/filestore/file_store.h"
#include "platform/text/codec.h"

namespace {

bench::ScratchRoot g_root;

using client::requests::ProgramHistoryFile;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 256;
constexpr int kPrograms = 3000;

std::wstring Path(int i) { return L"/usr/lib/programs/tool-" + std::to_wstring(i) + L"/bin/tool"; }

void PlainAppend(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_ProgramReports(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::path(g_root.path) / "history";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "programs.dat";
  const std::filesystem::path plain = folder / "plain.dat";
  std::wstring text;
  for (int i = 0; i < kPrograms; ++i) text += L"Tool\u00FF" + Path(i) + L"\u00FF1700000000\n";
  platform::filestore::ReplaceFileAtomically(file, platform::text::WideToUtf16Le(text));

  std::uint32_t now = 1700000000;
  ProgramHistoryFile history(file, [&now] { return now; });
  history.RecordProgram(L"Tool", Path(0));  // the history is read once, at the first report
  int next = kPrograms;

  double newTime = 0, repeatTime = 0, plainTime = 0;
  std::size_t reports = 0;
  for (auto _ : state) {
    std::vector<std::wstring> fresh;
    std::vector<std::string> lines;
    for (int i = 0; i < kBatch; ++i) {
      fresh.push_back(Path(next++));
      lines.push_back(platform::text::WideToUtf16Le(L"Tool\u00FF" + fresh.back() + L"\u00FF1700000000\n"));
    }
    const auto start = Clock::now();
    for (const std::wstring& path : fresh) history.RecordProgram(L"Tool", path);
    const auto firstDone = Clock::now();
    for (const std::wstring& path : fresh) history.RecordProgram(L"Tool", path);
    const auto repeatsDone = Clock::now();
    for (const std::string& line : lines) PlainAppend(plain, line);
    const auto end = Clock::now();
    newTime += std::chrono::duration<double>(firstDone - start).count();
    repeatTime += std::chrono::duration<double>(repeatsDone - firstDone).count();
    plainTime += std::chrono::duration<double>(end - repeatsDone).count();
    reports += kBatch;
    ++now;
  }
  state.counters["new_per_s"] = static_cast<double>(reports) / newTime;
  state.counters["repeat_per_s"] = static_cast<double>(reports) / repeatTime;
  state.counters["plain_per_s"] = static_cast<double>(reports) / plainTime;
  state.counters["new_ratio"] = newTime / plainTime;
  state.counters["repeat_ratio"] = repeatTime / plainTime;
}
BENCHMARK(BM_ProgramReports)->UseRealTime();

}  // namespace
