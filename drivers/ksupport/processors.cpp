#include "drivers/ksupport/processors.h"

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/os_version.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/routine_table.h"
#include "drivers/ksupport/startup.h"

namespace ksupport {
namespace {

template <class F>
F* R(Routine routine) {
  return RoutineAs<F>(routine);
}

ULONG QueryMaximumCount() {
  if (auto* f = R<decltype(KeQueryMaximumProcessorCountEx)>(Routine::KeQueryMaximumProcessorCountEx)) {
    return f(ALL_PROCESSOR_GROUPS);
  }
  if (auto* f = R<decltype(KeQueryMaximumProcessorCount)>(Routine::KeQueryMaximumProcessorCount)) return f();
  return static_cast<UCHAR>(KeNumberProcessors);
}

void FreeTables() {
  ProcessorData& p = Globals().processors;
  if (p.nodeOfProcessor != nullptr) ExFreePoolWithTag(p.nodeOfProcessor, kTagProcessorTables);
  if (p.indexInNode != nullptr) ExFreePoolWithTag(p.indexInNode, kTagProcessorTables);
  if (p.processorsPerNode != nullptr) ExFreePoolWithTag(p.processorsPerNode, kTagProcessorTables);
  p.nodeOfProcessor = p.indexInNode = p.processorsPerNode = nullptr;
}

USHORT* AllocateTable(ULONG entries) {
  return static_cast<USHORT*>(
      ExAllocatePoolWithTag(NonPagedType(), (entries == 0 ? 1 : entries) * sizeof(USHORT), kTagProcessorTables));
}

// One pass over all processors; false when the tables cannot be filled.
bool FillTables(ULONG count) {
  ProcessorData& p = Globals().processors;
  auto* fromIndex = R<decltype(KeGetProcessorNumberFromIndex)>(Routine::KeGetProcessorNumberFromIndex);
  auto* relation = R<decltype(KeQueryLogicalProcessorRelationship)>(Routine::KeQueryLogicalProcessorRelationship);
  p.nodeOfProcessor = AllocateTable(count);
  p.indexInNode = AllocateTable(count);
  p.processorsPerNode = AllocateTable(p.nodeCount);
  if (p.nodeOfProcessor == nullptr || p.indexInNode == nullptr || p.processorsPerNode == nullptr) return false;
  for (ULONG n = 0; n < p.nodeCount; ++n) p.processorsPerNode[n] = 0;
  for (ULONG i = 0; i < count; ++i) {
    PROCESSOR_NUMBER number{};
    if (!NT_SUCCESS(fromIndex(i, &number))) return false;
    alignas(8) UCHAR buffer[80];
    ULONG length = sizeof buffer;
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer);
    if (!NT_SUCCESS(relation(&number, RelationNumaNode, info, &length)) || info->Relationship != RelationNumaNode) {
      return false;
    }
    ULONG node = info->NumaNode.NodeNumber;
    if (node >= p.nodeCount) return false;
    p.nodeOfProcessor[i] = static_cast<USHORT>(node);
    p.indexInNode[i] = p.processorsPerNode[node]++;
  }
  return true;
}

}  // namespace

void ReadProcessorData() {
  ProcessorData& p = Globals().processors;
  if (auto* f = R<decltype(KeQueryMaximumGroupCount)>(Routine::KeQueryMaximumGroupCount)) p.groupCount = f();
  if (auto* f = R<decltype(KeQueryHighestNodeNumber)>(Routine::KeQueryHighestNodeNumber)) p.nodeCount = f() + 1U;
  p.maximumCount = QueryMaximumCount();
  bool perNode = OsVersionNumber() >= 6010 && RoutineAddress(Routine::KeQueryHighestNodeNumber) != nullptr &&
                 RoutineAddress(Routine::KeQueryMaximumProcessorCountEx) != nullptr &&
                 RoutineAddress(Routine::KeGetProcessorNumberFromIndex) != nullptr &&
                 RoutineAddress(Routine::KeQueryLogicalProcessorRelationship) != nullptr;
  if (!perNode) return;
  for (;;) {
    ULONG count = p.maximumCount;
    if (!FillTables(count)) {
      FreeTables();
      return;
    }
    p.maximumCount = QueryMaximumCount();
    if (p.maximumCount == count) break;
    FreeTables();  // the count changed during the pass: again
  }
  if (RegisterExitRoutine(FreeTables) != 0) FreeTables();
}

ULONG MaximumProcessorCount() {
  RoutineAddress(Routine::RtlGetVersion);  // builds the table once
  return Globals().processors.maximumCount;
}

ULONG ActiveProcessorCount() {
  ProcessorData& p = Globals().processors;
  if (p.activeCount != 0) return p.activeCount;
  if (auto* f = R<decltype(KeQueryActiveProcessorCountEx)>(Routine::KeQueryActiveProcessorCountEx)) {
    p.activeCount = f(ALL_PROCESSOR_GROUPS);
  } else if (auto* g = R<decltype(KeQueryActiveProcessorCount)>(Routine::KeQueryActiveProcessorCount)) {
    p.activeCount = g(nullptr);
  } else {
    p.activeCount = static_cast<UCHAR>(KeNumberProcessors);
  }
  return p.activeCount;
}

ULONG NodeCount() {
  MaximumProcessorCount();
  return Globals().processors.nodeCount;
}

bool HasNodeTables() {
  MaximumProcessorCount();
  return Globals().processors.nodeOfProcessor != nullptr;
}

ULONG ProcessorsInNode(ULONG node) {
  ProcessorData& p = Globals().processors;
  if (NodeCount() == 1 || !HasNodeTables()) return p.maximumCount;
  auto* f = R<decltype(KeQueryNodeMaximumProcessorCount)>(Routine::KeQueryNodeMaximumProcessorCount);
  ULONG count = f != nullptr ? f(static_cast<USHORT>(node)) : 0;
  if (node == 0 && p.processorsPerNode[0] > count) count = p.processorsPerNode[0];
  return count;
}

ULONG NodeOfProcessor(ULONG index) {
  ProcessorData& p = Globals().processors;
  if (!HasNodeTables() || index >= p.maximumCount) return 0;
  return p.nodeOfProcessor[index];
}

ProcessorPosition CurrentProcessor() {
  ULONG index = 0;
  if (auto* f = R<decltype(KeGetCurrentProcessorNumberEx)>(Routine::KeGetCurrentProcessorNumberEx)) {
    index = f(nullptr);
  } else {
    index = KeGetCurrentProcessorNumber();
  }
  ProcessorData& p = Globals().processors;
  if (!HasNodeTables() || index >= p.maximumCount) return {index, 0, index};
  return {index, p.nodeOfProcessor[index], p.indexInNode[index]};
}

ULONG CurrentNode() { return CurrentProcessor().node; }

void SetAffinityToProcessor(ULONG index) {
  auto* fromIndex = R<decltype(KeGetProcessorNumberFromIndex)>(Routine::KeGetProcessorNumberFromIndex);
  auto* setGroup = R<decltype(KeSetSystemGroupAffinityThread)>(Routine::KeSetSystemGroupAffinityThread);
  if (fromIndex != nullptr && setGroup != nullptr) {
    PROCESSOR_NUMBER number{};
    if (!NT_SUCCESS(fromIndex(index, &number)) || number.Group >= Globals().processors.groupCount) return;
    GROUP_AFFINITY affinity{KAFFINITY{1} << number.Number, number.Group, {0, 0, 0}};
    setGroup(&affinity, nullptr);
    return;
  }
  if (index > 63) return;
  if (auto* f = R<decltype(KeSetSystemAffinityThreadEx)>(Routine::KeSetSystemAffinityThreadEx)) {
    f(KAFFINITY{1} << index);
  } else if (index < ActiveProcessorCount()) {
    KeSetSystemAffinityThread(KAFFINITY{1} << index);
  }
}

void RevertAffinity() {
  if (auto* f = R<decltype(KeRevertToUserGroupAffinityThread)>(Routine::KeRevertToUserGroupAffinityThread)) {
    GROUP_AFFINITY empty{};
    f(&empty);
  } else if (auto* g = R<decltype(KeRevertToUserAffinityThreadEx)>(Routine::KeRevertToUserAffinityThreadEx)) {
    g(0);
  } else {
    KeSetSystemAffinityThread(~KAFFINITY{0});
  }
}

}  // namespace ksupport
