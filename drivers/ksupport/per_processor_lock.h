// A reader/writer spin lock split per processor: a reader takes only its own
// processor's slot (one cache line in memory of its NUMA node), a writer
// takes every slot. With one processor, or when the slots cannot be
// allocated, the main lock alone serves both.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

struct PerProcessorSlot {
  KSPIN_LOCK lock;
  PETHREAD owner;
  KIRQL savedIrql;
  UCHAR pad[128 - sizeof(KSPIN_LOCK) - sizeof(PETHREAD) - sizeof(KIRQL)];
};
static_assert(sizeof(PerProcessorSlot) == 128, "one cache line per processor");

struct PerProcessorNode {
  PerProcessorSlot* slots;  // physically contiguous
  ULONG count;
};

class PerProcessorLock {
 public:
  // PASSIVE_LEVEL (the thread is moved onto each node in turn).
  void Initialize();
  void Free();

  // Raise to DISPATCH_LEVEL and take every slot, in ascending order.
  void AcquireExclusive();
  void ReleaseExclusive();
  // Raise to DISPATCH_LEVEL and take the current processor's slot; returns
  // that processor's index (0 with the main lock).
  ULONG AcquireShared();
  void ReleaseShared();

  bool HasSlots() const { return m_nodes != nullptr; }

 private:
  PerProcessorSlot& CurrentSlot(ULONG& index);
  void FreeNodes();

  KSPIN_LOCK m_main = 0;
  KIRQL m_savedIrql = PASSIVE_LEVEL;
  PETHREAD m_owner = nullptr;
  PerProcessorNode* m_nodes = nullptr;  // tag "nrvN"
  ULONG m_nodeCount = 0;
};

}  // namespace ksupport
