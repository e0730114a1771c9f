// What reading a new connection's owner's facts (its program and the user
// it acts as) costs, for a process held by its /proc folder, as the relay
// holds a program it has met:
//   status: the direct way: the status text read again from its start and
//           the exe link (two calls; the kernel formats the whole text);
//   held:   ProcessHandle::ReadIdentity (the ids from the process's pidfd
//           where the kernel gives them, and the exe link);
//   kept:   ProcessHandle::ReadIdentitySince a moment before the last read,
//           as a connection accepted before it asks (a poll of the pidfd
//           at the first ask only: it found the process running after the
//           read, which serves every later ask of that read).
// Counters: ns_per_read of each, and the ratio of each to status (1 = as
// fast).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "bench/sleeping_child.h"
#include "platform/base/unique_fd.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_identity.h"

namespace {

using platform::process::ProcessHandle;

bench::SleepingChild& Child() {
  static bench::SleepingChild child;
  return child;
}

double g_statusNs = 0;

void Report(benchmark::State& state, std::chrono::steady_clock::duration spent, bool isBase) {
  const double ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
  state.counters["ns_per_read"] = ns;
  if (isBase) {
    g_statusNs = ns;
  } else if (g_statusNs > 0) {
    state.counters["ratio"] = ns / g_statusNs;
  }
}

void BM_StatusText(benchmark::State& state) {
  const std::string folder = "/proc/" + std::to_string(Child().pid);
  platform::UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd status(openat(dir.Get(), "status", O_RDONLY | O_CLOEXEC));
  if (!dir || !status) {
    state.SkipWithError("cannot open the child's /proc files");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char text[4096];
    const ssize_t n = pread(status.Get(), text, sizeof text, 0);
    char link[4096];
    const ssize_t m = readlinkat(dir.Get(), "exe", link, sizeof link);
    if (n <= 0 || m <= 0) {
      state.SkipWithError("a read failed");
      return;
    }
    auto ids = platform::process::ParseStatusIds(std::string_view(text, static_cast<std::size_t>(n)));
    std::string program(link, static_cast<std::size_t>(m));
    benchmark::DoNotOptimize(ids);
    benchmark::DoNotOptimize(program);
  }
  Report(state, std::chrono::steady_clock::now() - start, true);
}

void BM_HeldProcess(benchmark::State& state) {
  const auto handle = ProcessHandle::Open(static_cast<std::uint32_t>(Child().pid));
  if (!handle) {
    state.SkipWithError("cannot hold the child");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto identity = handle->ReadIdentity();
    if (!identity) {
      state.SkipWithError("the child ended");
      return;
    }
    benchmark::DoNotOptimize(identity);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
}

void BM_KeptRead(benchmark::State& state) {
  const auto handle = ProcessHandle::Open(static_cast<std::uint32_t>(Child().pid));
  if (!handle) {
    state.SkipWithError("cannot hold the child");
    return;
  }
  const auto accepted = ProcessHandle::Clock::now();
  handle->ReadIdentitySince(accepted);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto identity = handle->ReadIdentitySince(accepted);
    if (!identity) {
      state.SkipWithError("the child ended");
      return;
    }
    benchmark::DoNotOptimize(identity);
  }
  Report(state, std::chrono::steady_clock::now() - start, false);
}

// The direct path first: the others' ratios are to it.
BENCHMARK(BM_StatusText);
BENCHMARK(BM_HeldProcess);
BENCHMARK(BM_KeptRead);

}  // namespace
