// The table of kernel routines that exist only on some versions of the
// system, found by name once. A null slot means the routine is missing; the
// code that needs it falls back or answers STATUS_NOT_IMPLEMENTED.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

enum class Routine : int {
  // 6020 and later
  KeQuerySystemTimePrecise,
  // 6010 and later
  FsRtlGetVirtualDiskNestingLevel, IoReplaceFileObjectName, KeGetCurrentNodeNumber,
  KeQueryNodeMaximumProcessorCount, KeQueryHighestNodeNumber, KeQueryLogicalProcessorRelationship,
  KeQueryActiveGroupCount, KeQueryActiveProcessorCountEx, KeGetCurrentProcessorNumberEx, KeSetTargetProcessorDpcEx,
  KeGetProcessorNumberFromIndex, KeQueryMaximumProcessorCountEx, KeQueryMaximumGroupCount,
  KeSetSystemGroupAffinityThread, KeRevertToUserGroupAffinityThread, ExAcquireSpinLockShared,
  ExReleaseSpinLockShared, ExAcquireSpinLockExclusive, ExReleaseSpinLockExclusive, ExAcquireSpinLockShared2,
  ExReleaseSpinLockShared2, ExAcquireSpinLockExclusive2, ExReleaseSpinLockExclusive2, ObfReferenceObjectWithTag,
  ObfDereferenceObjectWithTag, ObReferenceObjectByPointerWithTag, ObReferenceObjectByHandleWithTag,
  ZwCreateTransaction, ZwCommitTransaction, ZwRollbackTransaction, ZwCreateKeyTransacted, ZwOpenKeyTransactedEx,
  // 6000 and later
  IoGetTransactionParameterBlock, KeQueryActiveProcessorCount, KeQueryMaximumProcessorCount,
  KeRegisterProcessorChangeCallback, FsRtlGetEcpListFromIrp, FsRtlSetEcpListIntoIrp, FsRtlFindExtraCreateParameter,
  FsRtlGetNextExtraCreateParameter, FsRtlIsEcpFromUserMode, FsRtlAllocateExtraCreateParameterList,
  FsRtlFreeExtraCreateParameterList, FsRtlAllocateExtraCreateParameter, FsRtlFreeExtraCreateParameter,
  FsRtlInsertExtraCreateParameter, FsRtlRemoveExtraCreateParameter, ObRegisterCallbacks, ObUnRegisterCallbacks,
  PsSetCreateProcessNotifyRoutineEx, FsRtlCancellableWaitForSingleObject, KeRevertToUserAffinityThreadEx,
  KeSetSystemAffinityThreadEx, FsRtlInsertPerFileObjectContext, FsRtlLookupPerFileObjectContext,
  FsRtlRemovePerFileObjectContext, KeExpandKernelStackAndCalloutEx, ObDereferenceObjectDeferDelete, EtwRegister,
  EtwUnregister, EtwWrite,
  // 5020 and later
  KeAreAllApcsDisabled,
  // 5010 and later
  IoAttachDeviceToDeviceStackSafe, IoEnumerateDeviceObjectList, KeAreApcsDisabled, PsRemoveCreateThreadNotifyRoutine,
  PsRemoveLoadImageNotifyRoutine, PsGetProcessId, PsGetContextThread, FsRtlInsertPerStreamContext,
  FsRtlLookupPerStreamContextInternal, FsRtlRemovePerStreamContext, KeAcquireInStackQueuedSpinLock,
  KeReleaseInStackQueuedSpinLock,
  // always
  PsReferencePrimaryToken, PsReferenceImpersonationToken, IoAttachDeviceToDeviceStack, RtlGetVersion,
  MmMapLockedPagesSpecifyCache, IoGetAttachedDeviceReference, SeQueryInformationToken, SeQueryAuthenticationIdToken,
  SeImpersonateClientEx, SeCreateAccessState, SeDeleteAccessState, KeStackAttachProcess, KeUnstackDetachProcess,
  PsSetLoadImageNotifyRoutine, IoGetDeviceAttachmentBaseRef, FsRtlRegisterFileSystemFilterCallbacks,
  ObReferenceObjectByName, PsGetCurrentProcessSessionId, PsGetProcessPeb, InitSafeBootMode, IoGetRequestorSessionId,
  PsGetProcessImageFileName, PsGetProcessInheritedFromUniqueProcessId,
  // by version ranges
  IoCancelFileOpen, KeFlushQueuedDpcs,
  Count
};

struct KernelRoutineTable {
  PVOID slots[static_cast<int>(Routine::Count)];
};

// Builds the table once (the version number is computed first).
void BuildRoutineTable();
// The routine's slot, building the table on first use; null when missing.
PVOID RoutineAddress(Routine routine);
template <class F>
F* RoutineAs(Routine routine) {
  return reinterpret_cast<F*>(RoutineAddress(routine));
}

// A routine exported by the kernel, found by its name; null when missing.
PVOID SystemRoutine(const WCHAR* name);

}  // namespace ksupport
