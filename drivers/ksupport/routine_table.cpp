#include "drivers/ksupport/routine_table.h"

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/os_version.h"
#include "drivers/ksupport/processors.h"

namespace ksupport {
namespace {

struct Row {
  Routine id;
  const WCHAR* name;
  const WCHAR* fallback;  // looked up when the routine itself is missing
};

bool InRanges(LONG v) { return (v >= 5005 && v <= 5009) || (v >= 5012 && v <= 5019) || (v >= 5021 && v <= 5029) || v >= 5030; }

void Resolve(KernelRoutineTable& table, Routine id, const WCHAR* name, const WCHAR* fallback = nullptr) {
  PVOID address = SystemRoutine(name);
  if (address == nullptr && fallback != nullptr) address = SystemRoutine(fallback);
  table.slots[static_cast<int>(id)] = address;
}

}  // namespace

PVOID SystemRoutine(const WCHAR* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return MmGetSystemRoutineAddress(&text);
}

void BuildRoutineTable() {
  LibraryGlobals& g = Globals();
  if (g.routineTableBuilt) return;
  LONG v = OsVersionNumber();
  KernelRoutineTable& t = g.routines;
  t = KernelRoutineTable{};
  using R = Routine;
  if (v >= 6020) Resolve(t, R::KeQuerySystemTimePrecise, u"KeQuerySystemTimePrecise");
  if (v >= 6010) {
    const Row rows[] = {
        {R::FsRtlGetVirtualDiskNestingLevel, u"FsRtlGetVirtualDiskNestingLevel", nullptr},
        {R::IoReplaceFileObjectName, u"IoReplaceFileObjectName", nullptr},
        {R::KeGetCurrentNodeNumber, u"KeGetCurrentNodeNumber", nullptr},
        {R::KeQueryNodeMaximumProcessorCount, u"KeQueryNodeMaximumProcessorCount", nullptr},
        {R::KeQueryHighestNodeNumber, u"KeQueryHighestNodeNumber", nullptr},
        {R::KeQueryLogicalProcessorRelationship, u"KeQueryLogicalProcessorRelationship", nullptr},
        {R::KeQueryActiveGroupCount, u"KeQueryActiveGroupCount", nullptr},
        {R::KeQueryActiveProcessorCountEx, u"KeQueryActiveProcessorCountEx", nullptr},
        {R::KeGetCurrentProcessorNumberEx, u"KeGetCurrentProcessorNumberEx", nullptr},
        {R::KeSetTargetProcessorDpcEx, u"KeSetTargetProcessorDpcEx", nullptr},
        {R::KeGetProcessorNumberFromIndex, u"KeGetProcessorNumberFromIndex", nullptr},
        {R::KeQueryMaximumProcessorCountEx, u"KeQueryMaximumProcessorCountEx", nullptr},
        {R::KeQueryMaximumGroupCount, u"KeQueryMaximumGroupCount", nullptr},
        {R::KeSetSystemGroupAffinityThread, u"KeSetSystemGroupAffinityThread", nullptr},
        {R::KeRevertToUserGroupAffinityThread, u"KeRevertToUserGroupAffinityThread", nullptr},
        {R::ExAcquireSpinLockShared, u"ExAcquireSpinLockShared", nullptr},
        {R::ExReleaseSpinLockShared, u"ExReleaseSpinLockShared", nullptr},
        {R::ExAcquireSpinLockExclusive, u"ExAcquireSpinLockExclusive", nullptr},
        {R::ExReleaseSpinLockExclusive, u"ExReleaseSpinLockExclusive", nullptr},
        {R::ObfReferenceObjectWithTag, u"ObfReferenceObjectWithTag", nullptr},
        {R::ObfDereferenceObjectWithTag, u"ObfDereferenceObjectWithTag", nullptr},
        {R::ObReferenceObjectByPointerWithTag, u"ObReferenceObjectByPointerWithTag", nullptr},
        {R::ObReferenceObjectByHandleWithTag, u"ObReferenceObjectByHandleWithTag", nullptr},
        {R::ZwCreateTransaction, u"ZwCreateTransaction", nullptr},
        {R::ZwCommitTransaction, u"ZwCommitTransaction", nullptr},
        {R::ZwRollbackTransaction, u"ZwRollbackTransaction", nullptr},
        {R::ZwCreateKeyTransacted, u"ZwCreateKeyTransacted", nullptr},
        {R::ZwOpenKeyTransactedEx, u"ZwOpenKeyTransactedEx", nullptr},
    };
    for (const Row& row : rows) Resolve(t, row.id, row.name);
    t.slots[static_cast<int>(R::ExAcquireSpinLockShared2)] = t.slots[static_cast<int>(R::ExAcquireSpinLockShared)];
    t.slots[static_cast<int>(R::ExReleaseSpinLockShared2)] = t.slots[static_cast<int>(R::ExReleaseSpinLockShared)];
    t.slots[static_cast<int>(R::ExAcquireSpinLockExclusive2)] =
        t.slots[static_cast<int>(R::ExAcquireSpinLockExclusive)];
    t.slots[static_cast<int>(R::ExReleaseSpinLockExclusive2)] =
        t.slots[static_cast<int>(R::ExReleaseSpinLockExclusive)];
  }
  if (v >= 6000) {
    const Row rows[] = {
        {R::IoGetTransactionParameterBlock, u"IoGetTransactionParameterBlock", nullptr},
        {R::KeQueryActiveProcessorCount, u"KeQueryActiveProcessorCount", nullptr},
        {R::KeQueryMaximumProcessorCount, u"KeQueryMaximumProcessorCount", nullptr},
        {R::KeRegisterProcessorChangeCallback, u"KeRegisterProcessorChangeCallback", nullptr},
        {R::FsRtlGetEcpListFromIrp, u"FsRtlGetEcpListFromIrp", nullptr},
        {R::FsRtlSetEcpListIntoIrp, u"FsRtlSetEcpListIntoIrp", nullptr},
        {R::FsRtlFindExtraCreateParameter, u"FsRtlFindExtraCreateParameter", nullptr},
        {R::FsRtlGetNextExtraCreateParameter, u"FsRtlGetNextExtraCreateParameter", nullptr},
        {R::FsRtlIsEcpFromUserMode, u"FsRtlIsEcpFromUserMode", nullptr},
        {R::FsRtlAllocateExtraCreateParameterList, u"FsRtlAllocateExtraCreateParameterList", nullptr},
        {R::FsRtlFreeExtraCreateParameterList, u"FsRtlFreeExtraCreateParameterList", nullptr},
        {R::FsRtlAllocateExtraCreateParameter, u"FsRtlAllocateExtraCreateParameter", nullptr},
        {R::FsRtlFreeExtraCreateParameter, u"FsRtlFreeExtraCreateParameter", nullptr},
        {R::FsRtlInsertExtraCreateParameter, u"FsRtlInsertExtraCreateParameter", nullptr},
        {R::FsRtlRemoveExtraCreateParameter, u"FsRtlRemoveExtraCreateParameter", nullptr},
        {R::ObRegisterCallbacks, u"ObRegisterCallbacks", nullptr},
        {R::ObUnRegisterCallbacks, u"ObUnRegisterCallbacks", nullptr},
        {R::PsSetCreateProcessNotifyRoutineEx, u"PsSetCreateProcessNotifyRoutineEx", nullptr},
        {R::FsRtlCancellableWaitForSingleObject, u"FsRtlCancellableWaitForSingleObject", nullptr},
        {R::KeRevertToUserAffinityThreadEx, u"KeRevertToUserAffinityThreadEx", nullptr},
        {R::KeSetSystemAffinityThreadEx, u"KeSetSystemAffinityThreadEx", nullptr},
        {R::FsRtlInsertPerFileObjectContext, u"FsRtlInsertPerFileObjectContext", nullptr},
        {R::FsRtlLookupPerFileObjectContext, u"FsRtlLookupPerFileObjectContext", nullptr},
        {R::FsRtlRemovePerFileObjectContext, u"FsRtlRemovePerFileObjectContext", nullptr},
        {R::KeExpandKernelStackAndCalloutEx, u"KeExpandKernelStackAndCalloutEx", nullptr},
        {R::ObDereferenceObjectDeferDelete, u"ObDereferenceObjectDeferDelete", nullptr},
        {R::EtwRegister, u"EtwRegister", nullptr},
        {R::EtwUnregister, u"EtwUnregister", nullptr},
        {R::EtwWrite, u"EtwWrite", nullptr},
    };
    for (const Row& row : rows) Resolve(t, row.id, row.name);
  }
  if (v >= 5020) Resolve(t, R::KeAreAllApcsDisabled, u"KeAreAllApcsDisabled");
  if (v >= 5010) {
    const Row rows[] = {
        {R::IoAttachDeviceToDeviceStackSafe, u"IoAttachDeviceToDeviceStackSafe", nullptr},
        {R::IoEnumerateDeviceObjectList, u"IoEnumerateDeviceObjectList", nullptr},
        {R::KeAreApcsDisabled, u"KeAreApcsDisabled", nullptr},
        {R::PsRemoveCreateThreadNotifyRoutine, u"PsRemoveCreateThreadNotifyRoutine", nullptr},
        {R::PsRemoveLoadImageNotifyRoutine, u"PsRemoveLoadImageNotifyRoutine", nullptr},
        {R::PsGetProcessId, u"PsGetProcessId", nullptr},
        {R::PsGetContextThread, u"PsGetContextThread", nullptr},
        {R::FsRtlInsertPerStreamContext, u"FsRtlInsertPerStreamContext", nullptr},
        {R::FsRtlLookupPerStreamContextInternal, u"FsRtlLookupPerStreamContextInternal", nullptr},
        {R::FsRtlRemovePerStreamContext, u"FsRtlRemovePerStreamContext", nullptr},
        {R::KeAcquireInStackQueuedSpinLock, u"KeAcquireInStackQueuedSpinLock", nullptr},
        {R::KeReleaseInStackQueuedSpinLock, u"KeReleaseInStackQueuedSpinLock", nullptr},
    };
    for (const Row& row : rows) Resolve(t, row.id, row.name);
  }
  const Row always[] = {
      {R::PsReferencePrimaryToken, u"PsReferencePrimaryToken", nullptr},
      {R::PsReferenceImpersonationToken, u"PsReferenceImpersonationToken", nullptr},
      {R::RtlGetVersion, u"RtlGetVersion", nullptr},
      {R::MmMapLockedPagesSpecifyCache, u"MmMapLockedPagesSpecifyCache", u"MmMapLockedPages"},
      {R::IoGetAttachedDeviceReference, u"IoGetAttachedDeviceReference", u"IoGetAttachedDevice"},
      {R::SeQueryInformationToken, u"SeQueryInformationToken", nullptr},
      {R::SeQueryAuthenticationIdToken, u"SeQueryAuthenticationIdToken", nullptr},
      {R::SeImpersonateClientEx, u"SeImpersonateClientEx", u"SeImpersonateClient"},
      {R::SeCreateAccessState, u"SeCreateAccessState", nullptr},
      {R::SeDeleteAccessState, u"SeDeleteAccessState", nullptr},
      {R::PsSetLoadImageNotifyRoutine, u"PsSetLoadImageNotifyRoutine", nullptr},
      {R::IoGetDeviceAttachmentBaseRef, u"IoGetDeviceAttachmentBaseRef", nullptr},
      {R::FsRtlRegisterFileSystemFilterCallbacks, u"FsRtlRegisterFileSystemFilterCallbacks", nullptr},
      {R::ObReferenceObjectByName, u"ObReferenceObjectByName", nullptr},
      {R::PsGetCurrentProcessSessionId, u"PsGetCurrentProcessSessionId", nullptr},
      {R::PsGetProcessPeb, u"PsGetProcessPeb", nullptr},
      {R::InitSafeBootMode, u"InitSafeBootMode", nullptr},
      {R::IoGetRequestorSessionId, u"IoGetRequestorSessionId", nullptr},
      {R::PsGetProcessImageFileName, u"PsGetProcessImageFileName", nullptr},
      {R::PsGetProcessInheritedFromUniqueProcessId, u"PsGetProcessInheritedFromUniqueProcessId", nullptr},
  };
  for (const Row& row : always) Resolve(t, row.id, row.name, row.fallback);
  if (t.slots[static_cast<int>(R::IoAttachDeviceToDeviceStackSafe)] == nullptr) {
    Resolve(t, R::IoAttachDeviceToDeviceStack, u"IoAttachDeviceToDeviceStack");
  }
  // The attach/detach pair is taken as a pair.
  Resolve(t, R::KeStackAttachProcess, u"KeStackAttachProcess");
  if (t.slots[static_cast<int>(R::KeStackAttachProcess)] != nullptr) {
    Resolve(t, R::KeUnstackDetachProcess, u"KeUnstackDetachProcess");
  } else {
    Resolve(t, R::KeStackAttachProcess, u"KeAttachProcess");
    Resolve(t, R::KeUnstackDetachProcess, u"KeDetachProcess");
  }
  if (InRanges(v)) Resolve(t, R::IoCancelFileOpen, u"IoCancelFileOpen");
  if ((v >= 5012 && v <= 5019) || (v >= 5021 && v <= 5029) || v >= 5030) {
    Resolve(t, R::KeFlushQueuedDpcs, u"KeFlushQueuedDpcs");
  }
  g.routineTableBuilt = true;
  ReadProcessorData();
}

PVOID RoutineAddress(Routine routine) {
  if (!Globals().routineTableBuilt) BuildRoutineTable();
  return Globals().routines.slots[static_cast<int>(routine)];
}

}  // namespace ksupport
