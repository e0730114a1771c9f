// Processor tables, the per-processor lock and counter.
#include <vector>

#include "drivers/ksupport/library_test_fixture.h"
#include "drivers/ksupport/per_processor_counter.h"
#include "drivers/ksupport/per_processor_lock.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/processors.h"

namespace ksupport {
namespace {

class PerProcessor : public LibraryTest {
 protected:
  void Load(ULONG processors, ULONG nodes) {
    ntemu::KernelConfig config;
    config.processorCount = processors;
    config.nodeCount = nodes;
    Reload(config);
  }
};

TEST_F(PerProcessor, NodeTablesPlaceEachProcessor) {
  Load(8, 2);
  ASSERT_TRUE(HasNodeTables());
  EXPECT_EQ(NodeCount(), 2u);
  EXPECT_EQ(ProcessorsInNode(0), 4u);
  EXPECT_EQ(ProcessorsInNode(1), 4u);
  SetAffinityToProcessor(6);
  ProcessorPosition where = CurrentProcessor();
  EXPECT_EQ(where.index, 6u);
  EXPECT_EQ(where.node, 1u);
  EXPECT_EQ(where.indexInNode, 2u);
  RevertAffinity();
  EXPECT_EQ(kernel().OutstandingBlocks(kTagProcessorTables), 3u);
  RunExitRoutines();
  EXPECT_EQ(kernel().OutstandingBlocks(kTagProcessorTables), 0u);
}

TEST_F(PerProcessor, OneProcessorUsesTheMainLockAlone) {
  Load(1, 1);
  PerProcessorLock lock;
  lock.Initialize();
  EXPECT_FALSE(lock.HasSlots());
  EXPECT_EQ(lock.AcquireShared(), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  lock.ReleaseShared();
  lock.AcquireExclusive();
  lock.ReleaseExclusive();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  lock.Free();
}

TEST_F(PerProcessor, SlotsAreOneCacheLinePerProcessorOfEachNode) {
  Load(6, 2);
  PerProcessorLock lock;
  lock.Initialize();
  ASSERT_TRUE(lock.HasSlots());
  EXPECT_EQ(kernel().OutstandingBlocks(kTagLockSlots), 1u);
  size_t slotBytes = 0;
  for (const auto& [block, info] : kernel().OutstandingPool()) {
    if (info.contiguous) slotBytes += info.bytes;
  }
  EXPECT_EQ(slotBytes, 6u * 128u);
  SetAffinityToProcessor(4);
  EXPECT_EQ(lock.AcquireShared(), 4u);
  lock.ReleaseShared();
  RevertAffinity();
  lock.AcquireExclusive();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  lock.ReleaseExclusive();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  lock.Free();
}

TEST_F(PerProcessor, LockFallsBackToTheMainLockWithoutMemory) {
  Load(4, 1);
  kernel().FailAllocations(PoolTag("Cont"), 1);
  PerProcessorLock lock;
  lock.Initialize();
  EXPECT_FALSE(lock.HasSlots());
  EXPECT_EQ(lock.AcquireShared(), 0u);
  lock.ReleaseShared();
  lock.Free();
}

TEST_F(PerProcessor, CounterSumsItsProcessorsElements) {
  for (bool withArray : {true, false}) {
    Load(4, 1);
    PerProcessorLock lock;
    if (!withArray) kernel().FailAllocations(kTagCounters, 1);
    lock.Initialize();
    PerProcessorCounter counter;
    counter.Initialize(&lock, 1, 1);
    SetAffinityToProcessor(2);
    ULONG on = lock.AcquireShared();
    EXPECT_EQ(on, 2u);
    counter.AddOnProcessor(on);
    lock.ReleaseShared();
    SetAffinityToProcessor(0);
    on = lock.AcquireShared();
    counter.SubtractOnProcessor(on);
    lock.ReleaseShared();
    RevertAffinity();
    EXPECT_EQ(counter.Total(), 1);
    lock.AcquireExclusive();
    counter.AddToBase();
    lock.ReleaseExclusive();
    EXPECT_EQ(counter.Total(), 2);
    EXPECT_EQ(counter.SubtractFromBase(), 1);
    EXPECT_EQ(counter.SubtractFromBase(), 0);
    counter.Free();
    lock.Free();
  }
}

}  // namespace
}  // namespace ksupport
