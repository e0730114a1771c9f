// The shared state that every relay loop touches for each new connection,
// contended from `threads` threads at once (the loops of a busy relay, one
// program opening connection after connection):
//   shares: a uid's admit and release (UserShares), against the one mutex
//           and map it was;
//   kept:   a held process's kept identity read (ReadIdentitySince a
//           moment before the last read), against a mutex around the kept
//           copy and a poll of the pidfd at every ask;
//   flows:  the engine's table of flows, each thread numbering its flows
//           from blocks of ids as the runner does, with Add, three Finds and
//           Remove per flow, shards by id block against shards by id.
// Counters: ns_per_op of ours and of the old way, and ratio, ours over it
// (below 1: faster); waits_per_kop of each, the threads' voluntary context
// switches per thousand operations: a lock that a thread waits for costs a
// futex wait (a switch) and a wake each time, which on a busy machine is
// where the old ways lose, more than in a tight loop's time.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/sleeping_child.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/relay_loop.h"
#include "platform/nrvfire/engine/flow.h"
#include "platform/process/process_identity.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double ns = 0;        // per operation
  double switches = 0;  // voluntary context switches, per operation
};

// `threads` threads run `body(thread)` together, released at once: the
// wall time of the slowest and the threads' switches while in `body`, per
// operation of `opsEach` each.
Figures Contended(int threads, int opsEach, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> switches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      body(t);
      getrusage(RUSAGE_THREAD, &after);
      switches.fetch_add(after.ru_nvcsw - before.ru_nvcsw);
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (std::thread& thread : pool) thread.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const double ops = static_cast<double>(threads) * opsEach;
  return Figures{ns / ops, static_cast<double>(switches.load()) / ops};
}

void Add(Figures& sum, const Figures& one) {
  sum.ns += one.ns;
  sum.switches += one.switches;
}

void Report(benchmark::State& state, const Figures& ours, const Figures& old) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ns_per_op"] = ours.ns / iterations;
  state.counters["old_ns_per_op"] = old.ns / iterations;
  state.counters["ratio"] = ours.ns / old.ns;
  state.counters["waits_per_kop"] = ours.switches * 1000 / iterations;
  state.counters["old_waits_per_kop"] = old.switches * 1000 / iterations;
}

// The shares as they were: one mutex and map for every uid.
class OldShares {
 public:
  bool Admit(std::uint32_t uid) {
    std::lock_guard lock(m_mutex);
    std::size_t& count = m_counts[uid];
    if (count >= kLimit) return false;
    ++count;
    return true;
  }
  void Release(std::uint32_t uid) {
    std::lock_guard lock(m_mutex);
    const auto it = m_counts.find(uid);
    if (it != m_counts.end() && --it->second == 0) m_counts.erase(it);
  }
  static constexpr std::size_t kLimit = 1000;

 private:
  std::mutex m_mutex;
  std::unordered_map<std::uint32_t, std::size_t> m_counts;
};

void BM_Shares(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kOps = 20000;
  constexpr std::uint32_t kUid = 1000;
  platform::netfilter::UserShares ours;
  ours.set_limit(OldShares::kLimit);
  OldShares old;
  Figures oursFigures, oldFigures;
  for (auto _ : state) {
    Add(oursFigures, Contended(threads, kOps, [&](int) {
      for (int i = 0; i < kOps; ++i) {
        if (ours.Admit(kUid)) ours.Release(kUid);
      }
    }));
    Add(oldFigures, Contended(threads, kOps, [&](int) {
      for (int i = 0; i < kOps; ++i) {
        if (old.Admit(kUid)) old.Release(kUid);
      }
    }));
  }
  Report(state, oursFigures, oldFigures);
}
BENCHMARK(BM_Shares)->Arg(2)->Arg(8)->ArgName("threads")->UseRealTime();

// The kept read as it was: the kept identity copied under a mutex, and a
// poll of the pidfd at every ask.
class OldKept {
 public:
  explicit OldKept(pid_t pid)
      : m_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        m_identity(platform::process::ReadProcessIdentity(static_cast<std::uint32_t>(pid))) {}
  bool valid() const { return m_pidfd.Valid() && m_identity.has_value(); }
  std::optional<platform::process::ProcessIdentity> Read() const {
    std::optional<platform::process::ProcessIdentity> kept;
    {
      std::lock_guard lock(m_mutex);
      kept = m_identity;
    }
    pollfd ready{m_pidfd.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 0) return std::nullopt;
    return kept;
  }

 private:
  platform::UniqueFd m_pidfd;
  mutable std::mutex m_mutex;
  std::optional<platform::process::ProcessIdentity> m_identity;
};

void BM_Kept(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kOps = 5000;
  bench::SleepingChild child;
  const auto handle = platform::process::ProcessHandle::Open(static_cast<std::uint32_t>(child.pid));
  const OldKept old(child.pid);
  const Clock::time_point since = Clock::now();
  if (!handle || !old.valid() || !handle->ReadIdentitySince(since)) {
    state.SkipWithError("no pidfd for the child");
    return;
  }
  Figures oursFigures, oldFigures;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    Add(oursFigures, Contended(threads, kOps, [&](int) {
      for (int i = 0; i < kOps; ++i) {
        if (!handle->ReadIdentitySince(since)) failed.fetch_add(1);
      }
    }));
    Add(oldFigures, Contended(threads, kOps, [&](int) {
      for (int i = 0; i < kOps; ++i) {
        if (!old.Read()) failed.fetch_add(1);
      }
    }));
  }
  if (failed.load() != 0) state.SkipWithError("a kept read failed");
  Report(state, oursFigures, oldFigures);
}
BENCHMARK(BM_Kept)->Arg(2)->Arg(8)->ArgName("threads")->UseRealTime();

using platform::nrvfire::Flow;
using platform::nrvfire::FlowId;

// The table as it was: shards by id.
class OldTable {
 public:
  void Add(std::shared_ptr<Flow> flow) {
    Shard& shard = m_shards[flow->id % kShards];
    std::lock_guard lock(shard.mutex);
    const FlowId id = flow->id;
    shard.flows[id] = std::move(flow);
  }
  std::shared_ptr<Flow> Find(FlowId id) {
    Shard& shard = m_shards[id % kShards];
    std::lock_guard lock(shard.mutex);
    const auto it = shard.flows.find(id);
    return it == shard.flows.end() ? nullptr : it->second;
  }
  std::shared_ptr<Flow> Remove(FlowId id) {
    Shard& shard = m_shards[id % kShards];
    std::lock_guard lock(shard.mutex);
    const auto it = shard.flows.find(id);
    if (it == shard.flows.end()) return nullptr;
    auto flow = std::move(it->second);
    shard.flows.erase(it);
    return flow;
  }

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<FlowId, std::shared_ptr<Flow>> flows;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> m_shards;
};

// Each thread numbers flows from blocks drawn off one counter, and keeps a
// few open at once, as a loop does.
template <typename Table>
void RunFlows(Table& table, std::atomic<FlowId>& counter, int ops) {
  constexpr int kOpen = 8;
  std::vector<std::shared_ptr<Flow>> open;
  for (int i = 0; i < kOpen; ++i) open.push_back(std::make_shared<Flow>());
  FlowId next = 0, end = 0;
  for (int i = 0; i < ops; ++i) {
    if (next == end) {
      next = counter.fetch_add(platform::nrvfire::kFlowIdBlock);
      end = next + platform::nrvfire::kFlowIdBlock;
    }
    const std::shared_ptr<Flow>& flow = open[static_cast<std::size_t>(i % kOpen)];
    if (flow->id != 0) table.Remove(flow->id);
    flow->id = next++;
    table.Add(flow);
    for (int look = 0; look < 3; ++look) {
      benchmark::DoNotOptimize(table.Find(open[static_cast<std::size_t>((i + look) % kOpen)]->id));
    }
  }
  for (const auto& flow : open) table.Remove(flow->id);
}

void BM_Flows(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kOps = 20000;
  platform::nrvfire::ConnectionTable ours;
  OldTable old;
  std::atomic<FlowId> oursIds{1}, oldIds{1};
  Figures oursFigures, oldFigures;
  for (auto _ : state) {
    Add(oursFigures, Contended(threads, kOps, [&](int) { RunFlows(ours, oursIds, kOps); }));
    Add(oldFigures, Contended(threads, kOps, [&](int) { RunFlows(old, oldIds, kOps); }));
  }
  Report(state, oursFigures, oldFigures);
}
BENCHMARK(BM_Flows)->Arg(2)->Arg(8)->ArgName("threads")->UseRealTime();

}  // namespace
