#include "drivers/ksupport/per_processor_lock.h"

#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/processors.h"

namespace ksupport {
namespace {

// Moves the thread onto a processor of `node`; false when none is found.
bool MoveToNode(ULONG node) {
  ULONG count = MaximumProcessorCount();
  for (ULONG p = 0; p < count; ++p) {
    SetAffinityToProcessor(p);
    if (CurrentNode() == node) return true;
    RevertAffinity();
  }
  return false;
}

}  // namespace

void PerProcessorLock::Initialize() {
  KeInitializeSpinLock(&m_main);
  m_savedIrql = PASSIVE_LEVEL;
  m_owner = nullptr;
  m_nodes = nullptr;
  m_nodeCount = 0;
  if (MaximumProcessorCount() <= 1) return;
  ULONG nodes = NodeCount();
  m_nodes = static_cast<PerProcessorNode*>(
      ExAllocatePoolWithTag(NonPagedType(), nodes * sizeof(PerProcessorNode), kTagLockSlots));
  if (m_nodes == nullptr) return;
  m_nodeCount = nodes;
  for (ULONG n = 0; n < nodes; ++n) m_nodes[n] = PerProcessorNode{nullptr, 0};
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  for (ULONG n = 0; n < nodes; ++n) {
    ULONG count = ProcessorsInNode(n);
    if (count == 0 || !MoveToNode(n)) {
      FreeNodes();
      return;
    }
    auto* slots = static_cast<PerProcessorSlot*>(MmAllocateContiguousMemory(count * sizeof(PerProcessorSlot), highest));
    RevertAffinity();
    if (slots == nullptr) {
      FreeNodes();
      return;
    }
    std::memset(slots, 0, count * sizeof(PerProcessorSlot));
    for (ULONG i = 0; i < count; ++i) KeInitializeSpinLock(&slots[i].lock);
    m_nodes[n] = PerProcessorNode{slots, count};
  }
}

void PerProcessorLock::FreeNodes() {
  if (m_nodes == nullptr) return;
  for (ULONG n = 0; n < m_nodeCount; ++n) {
    if (m_nodes[n].slots != nullptr) MmFreeContiguousMemory(m_nodes[n].slots);
  }
  ExFreePoolWithTag(m_nodes, kTagLockSlots);
  m_nodes = nullptr;
  m_nodeCount = 0;
}

void PerProcessorLock::Free() { FreeNodes(); }

void PerProcessorLock::AcquireExclusive() {
  if (m_nodes == nullptr) {
    KIRQL old = 0;
    KeAcquireSpinLock(&m_main, &old);
    m_savedIrql = old;
    m_owner = PsGetCurrentThread();
    return;
  }
  KIRQL old = KeRaiseIrqlToDpcLevel();
  bool first = true;
  for (ULONG n = 0; n < m_nodeCount; ++n) {
    for (ULONG i = 0; i < m_nodes[n].count; ++i) {
      PerProcessorSlot& slot = m_nodes[n].slots[i];
      KeAcquireSpinLockAtDpcLevel(&slot.lock);
      slot.savedIrql = first ? old : DISPATCH_LEVEL;
      slot.owner = PsGetCurrentThread();
      first = false;
    }
  }
  m_owner = PsGetCurrentThread();
}

void PerProcessorLock::ReleaseExclusive() {
  m_owner = nullptr;
  if (m_nodes == nullptr) {
    KeReleaseSpinLock(&m_main, m_savedIrql);
    return;
  }
  KIRQL restore = DISPATCH_LEVEL;
  for (ULONG n = m_nodeCount; n-- > 0;) {
    for (ULONG i = m_nodes[n].count; i-- > 0;) {
      PerProcessorSlot& slot = m_nodes[n].slots[i];
      slot.owner = nullptr;
      restore = slot.savedIrql;
      KeReleaseSpinLockFromDpcLevel(&slot.lock);
    }
  }
  KeLowerIrql(restore);
}

PerProcessorSlot& PerProcessorLock::CurrentSlot(ULONG& index) {
  ProcessorPosition position = CurrentProcessor();
  index = position.index;
  ULONG node = position.node < m_nodeCount ? position.node : 0;
  // A processor beyond the slots counted at start shares one; the writer
  // still excludes it, since it takes every slot.
  return m_nodes[node].slots[position.indexInNode % m_nodes[node].count];
}

ULONG PerProcessorLock::AcquireShared() {
  if (m_nodes == nullptr) {
    KIRQL old = 0;
    KeAcquireSpinLock(&m_main, &old);
    m_savedIrql = old;
    m_owner = PsGetCurrentThread();
    return 0;
  }
  KIRQL old = KeRaiseIrqlToDpcLevel();
  ULONG index = 0;
  PerProcessorSlot& slot = CurrentSlot(index);
  KeAcquireSpinLockAtDpcLevel(&slot.lock);
  slot.savedIrql = old;
  slot.owner = PsGetCurrentThread();
  return index;
}

void PerProcessorLock::ReleaseShared() {
  if (m_nodes == nullptr) {
    m_owner = nullptr;
    KeReleaseSpinLock(&m_main, m_savedIrql);
    return;
  }
  ULONG index = 0;
  PerProcessorSlot& slot = CurrentSlot(index);
  slot.owner = nullptr;
  KIRQL restore = slot.savedIrql;
  KeReleaseSpinLockFromDpcLevel(&slot.lock);
  KeLowerIrql(restore);
}

}  // namespace ksupport
