// Processors, NUMA nodes and thread affinity. There is one processor group.
// A thread runs on its home processor unless its affinity binds it to one.
#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

ULONG Count() { return Kernel().config().processorCount; }

bool ValidGroup(USHORT group) { return group == 0 || group == ALL_PROCESSOR_GROUPS; }

KAFFINITY CurrentAffinity(const ThreadState& thread) {
  if (thread.affinity < 0) return 0;
  return KAFFINITY{1} << thread.affinity;
}

// Binds the thread to the lowest processor of `mask` (its current one when the
// mask holds it); an empty mask unbinds it.
void Bind(ThreadState& thread, KAFFINITY mask, const char* call) {
  if (!CheckIrqlAtMost(APC_LEVEL, call)) return;
  mask &= Count() >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << Count()) - 1;
  if (mask == 0) {
    thread.affinity = -1;
    return;
  }
  ULONG current = CurrentProcessor(thread);
  if ((mask >> current) & 1) {
    thread.affinity = static_cast<int>(current);
    return;
  }
  for (ULONG i = 0; i < 64; ++i) {
    if ((mask >> i) & 1) {
      thread.affinity = static_cast<int>(i);
      return;
    }
  }
}

ULONG NodeCount() { return Kernel().config().nodeCount; }

ULONG ProcessorsInNode(ULONG node) {
  ULONG count = 0;
  for (ULONG i = 0; i < Count(); ++i) count += NodeOfProcessor(i) == node ? 1 : 0;
  return count;
}

}  // namespace

ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors) {
  if (activeProcessors != nullptr) {
    *activeProcessors = Count() >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << Count()) - 1;
  }
  return Count();
}
ULONG KeQueryMaximumProcessorCount() { return Count(); }
ULONG KeQueryActiveProcessorCountEx(USHORT group) { return ValidGroup(group) ? Count() : 0; }
ULONG KeQueryMaximumProcessorCountEx(USHORT group) { return ValidGroup(group) ? Count() : 0; }
USHORT KeQueryActiveGroupCount() { return 1; }
USHORT KeQueryMaximumGroupCount() { return 1; }

ULONG KeGetCurrentProcessorNumber() { return CurrentProcessor(CurrentThread()); }

ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
  ULONG index = CurrentProcessor(CurrentThread());
  if (number != nullptr) *number = PROCESSOR_NUMBER{0, static_cast<UCHAR>(index), 0};
  return index;
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PROCESSOR_NUMBER* number) {
  if (number == nullptr || index >= Count()) return STATUS_INVALID_PARAMETER;
  *number = PROCESSOR_NUMBER{0, static_cast<UCHAR>(index), 0};
  return STATUS_SUCCESS;
}

USHORT KeQueryHighestNodeNumber() { return static_cast<USHORT>(NodeCount() - 1); }
USHORT KeGetCurrentNodeNumber() { return static_cast<USHORT>(NodeOfProcessor(CurrentProcessor(CurrentThread()))); }
USHORT KeQueryNodeMaximumProcessorCount(USHORT node) {
  return node < NodeCount() ? static_cast<USHORT>(ProcessorsInNode(node)) : 0;
}

NTSTATUS KeQueryLogicalProcessorRelationship(PROCESSOR_NUMBER* processor,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* information,
                                             ULONG* length) {
  if (!CheckIrqlAtMost(APC_LEVEL, "KeQueryLogicalProcessorRelationship")) return STATUS_UNSUCCESSFUL;
  if (length == nullptr || relationship != RelationNumaNode) return STATUS_INVALID_PARAMETER;
  if (processor != nullptr && (processor->Group != 0 || processor->Number >= Count())) {
    return STATUS_INVALID_PARAMETER;
  }
  constexpr ULONG needed = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
  if (*length < needed || information == nullptr) {
    *length = needed;
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  ULONG index = processor != nullptr ? processor->Number : CurrentProcessor(CurrentThread());
  ULONG node = NodeOfProcessor(index);
  *information = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX{};
  information->Relationship = RelationNumaNode;
  information->Size = needed;
  information->NumaNode.NodeNumber = node;
  for (ULONG i = 0; i < Count(); ++i) {
    if (NodeOfProcessor(i) == node) information->NumaNode.GroupMask.Mask |= KAFFINITY{1} << i;
  }
  *length = needed;
  return STATUS_SUCCESS;
}

void KeSetSystemGroupAffinityThread(GROUP_AFFINITY* affinity, GROUP_AFFINITY* previous) {
  ThreadState& thread = CurrentThread();
  if (previous != nullptr) *previous = GROUP_AFFINITY{CurrentAffinity(thread), 0, {0, 0, 0}};
  if (affinity == nullptr || affinity->Group != 0) {
    Report(MisuseKind::BadArgument, "KeSetSystemGroupAffinityThread given a group that does not exist");
    return;
  }
  Bind(thread, affinity->Mask, "KeSetSystemGroupAffinityThread");
}

void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* previous) {
  Bind(CurrentThread(), previous != nullptr ? previous->Mask : 0, "KeRevertToUserGroupAffinityThread");
}

KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity) {
  ThreadState& thread = CurrentThread();
  KAFFINITY previous = CurrentAffinity(thread);
  Bind(thread, affinity, "KeSetSystemAffinityThreadEx");
  return previous;
}

void KeRevertToUserAffinityThreadEx(KAFFINITY affinity) {
  Bind(CurrentThread(), affinity, "KeRevertToUserAffinityThreadEx");
}

void KeSetSystemAffinityThread(KAFFINITY affinity) {
  ThreadState& thread = CurrentThread();
  KAFFINITY all = Count() >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << Count()) - 1;
  // All processors is how a thread goes back to running anywhere.
  Bind(thread, (affinity & all) == all ? 0 : affinity, "KeSetSystemAffinityThread");
}
