// Readers on every processor's DPC worker take the per-processor lock shared
// while a passive thread takes it exclusively; the data each side touches
// without atomics show a fault of the lock as a data race (run under
// ThreadSanitizer) or as a wrong total.
#include <atomic>
#include <vector>

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/per_processor_counter.h"
#include "drivers/ksupport/per_processor_lock.h"
#include "drivers/ksupport/startup.h"
#include "drivers/ntemu/testing/kernel_test.h"

namespace ksupport {
namespace {

constexpr ULONG kProcessors = 4;
constexpr int kDpcsPerProcessor = 4;
constexpr int kRunsPerDpc = 200;

class Concurrency : public ntemu::testing::KernelTest {
 protected:
  ntemu::KernelConfig Config() const override {
    ntemu::KernelConfig config;
    config.processorCount = kProcessors;
    config.nodeCount = 2;
    return config;
  }
  void SetUp() override {
    KernelTest::SetUp();
    ImageLoaded();
    // As a driver's entry does before anything runs beside it.
    RunStaticInitializers();
  }
  void TearDown() override {
    RunExitRoutines();
    KernelTest::TearDown();
  }
};

struct Shared {
  PerProcessorLock lock;
  PerProcessorCounter counter;
  // Written by readers only under their processor's slot.
  long hitsOnProcessor[kProcessors] = {};
  // Written only under the exclusive lock, read by readers under their slot.
  long generation = 0;
  long lastGenerationSeen[kProcessors] = {};
};

struct Work {
  KDPC dpc;
  Shared* shared;
  std::atomic<int> runsLeft;
  std::atomic<int>* done;
};

void ReaderDpc(KDPC* dpc, PVOID context, PVOID, PVOID) {
  auto* work = static_cast<Work*>(context);
  Shared& shared = *work->shared;
  ULONG index = shared.lock.AcquireShared();
  shared.counter.AddOnProcessor(index);
  ++shared.hitsOnProcessor[index];
  shared.lastGenerationSeen[index] = shared.generation;
  shared.lock.ReleaseShared();
  work->done->fetch_add(1);
  if (work->runsLeft.fetch_sub(1) > 1) KeInsertQueueDpc(dpc, nullptr, nullptr);
}

TEST_F(Concurrency, SharedReadersOnEveryProcessorAndAnExclusiveWriter) {
  Shared shared;
  shared.lock.Initialize();
  ASSERT_TRUE(shared.lock.HasSlots());
  shared.counter.Initialize(&shared.lock, 1, 1);
  std::atomic<int> done{0};
  std::vector<Work> work(kProcessors * kDpcsPerProcessor);
  for (std::size_t i = 0; i < work.size(); ++i) {
    work[i].shared = &shared;
    work[i].runsLeft = kRunsPerDpc;
    work[i].done = &done;
    KeInitializeDpc(&work[i].dpc, ReaderDpc, &work[i]);
    KeSetTargetProcessorDpc(&work[i].dpc, static_cast<CCHAR>(i % kProcessors));
  }
  for (auto& w : work) ASSERT_EQ(KeInsertQueueDpc(&w.dpc, nullptr, nullptr), kTrue);
  const int total = static_cast<int>(work.size()) * kRunsPerDpc;
  long lastSum = 0;
  while (done.load() < total) {
    shared.lock.AcquireExclusive();
    ++shared.generation;
    long sum = 0;
    for (long hits : shared.hitsOnProcessor) sum += hits;
    EXPECT_GE(sum, lastSum);
    lastSum = sum;
    shared.lock.ReleaseExclusive();
  }
  KeFlushQueuedDpcs();
  EXPECT_EQ(shared.counter.Total(), 1 + total);
  long sum = 0;
  for (ULONG p = 0; p < kProcessors; ++p) {
    EXPECT_EQ(shared.hitsOnProcessor[p], static_cast<long>(kDpcsPerProcessor) * kRunsPerDpc) << p;
    sum += shared.hitsOnProcessor[p];
  }
  EXPECT_EQ(sum, total);
  shared.counter.Free();
  shared.lock.Free();
}

std::atomic<int> g_exitRuns{0};
void CountExit() { g_exitRuns.fetch_add(1); }

TEST_F(Concurrency, ExitRoutinesRegisteredFromManyThreads) {
  g_exitRuns = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<HANDLE> threads(kThreads);
  for (auto& thread : threads) {
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID) {
                    for (int i = 0; i < kEach; ++i) RegisterExitRoutine(CountExit);
                  },
                  nullptr),
              STATUS_SUCCESS);
  }
  for (HANDLE thread : threads) {
    ZwWaitForSingleObject(thread, kFalse, nullptr);
    ZwClose(thread);
  }
  RunExitRoutines();
  EXPECT_EQ(g_exitRuns.load(), kThreads * kEach);
}

}  // namespace
}  // namespace ksupport
