// The kernel calls that the drivers make, served by the emulated kernel
// (ntemu::EmulatedKernel must exist while they are called). Each call checks
// what the real kernel would stop the system for (a wrong IRQL, a pool block
// freed twice or with another tag, a spin lock released by a thread that does
// not hold it, an unknown handle) and reports it as a misuse of the kernel
// instead of going on silently; see emulated_kernel.h.
//
// Routines that exist only on some versions of the system are not called
// directly by the drivers: they are looked up by name with
// MmGetSystemRoutineAddress, which answers as the configured version would.
#pragma once

#include "drivers/ntemu/nt_types.h"

// ---- Pool ----
// Not zeroed (the emulation fills new blocks with 0xA5). Paged pool at most
// at APC_LEVEL, non-paged at most at DISPATCH_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);
// Physically contiguous, cache-aligned memory; freed only by MmFreeContiguousMemory.
PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS highestAcceptable);
void MmFreeContiguousMemory(PVOID block);
// False for null and for the lowest 64 KiB, which no kernel address uses.
BOOLEAN MmIsAddressValid(const void* address);

// ---- IRQL and spin locks ----
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
KIRQL KeRaiseIrqlToDpcLevel();
void KeLowerIrql(KIRQL newIrql);
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle);
void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle);

LONG InterlockedIncrement(LONG* value);
LONG InterlockedDecrement(LONG* value);
LONG InterlockedExchange(LONG* target, LONG value);
LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(LONG* target, LONG value);
LONG InterlockedRead(const LONG* value);

// ---- Processors and affinity ----
extern CCHAR KeNumberProcessors;
ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors);
ULONG KeQueryMaximumProcessorCount();
ULONG KeQueryActiveProcessorCountEx(USHORT group);
ULONG KeQueryMaximumProcessorCountEx(USHORT group);
USHORT KeQueryActiveGroupCount();
USHORT KeQueryMaximumGroupCount();
ULONG KeGetCurrentProcessorNumber();
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PROCESSOR_NUMBER* number);
USHORT KeQueryHighestNodeNumber();
USHORT KeGetCurrentNodeNumber();
USHORT KeQueryNodeMaximumProcessorCount(USHORT node);
NTSTATUS KeQueryLogicalProcessorRelationship(PROCESSOR_NUMBER* processor,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* information,
                                             ULONG* length);
// At most at APC_LEVEL.
void KeSetSystemGroupAffinityThread(GROUP_AFFINITY* affinity, GROUP_AFFINITY* previous);
void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* previous);
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity);
void KeRevertToUserAffinityThreadEx(KAFFINITY affinity);
void KeSetSystemAffinityThread(KAFFINITY affinity);

// ---- DPCs: each runs at DISPATCH_LEVEL on its target processor's worker thread ----
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context);
void KeSetTargetProcessorDpc(KDPC* dpc, CCHAR number);
NTSTATUS KeSetTargetProcessorDpcEx(KDPC* dpc, PROCESSOR_NUMBER* number);
// False when the DPC is already queued.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2);
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
// Waits until every queued DPC has run; PASSIVE_LEVEL only.
void KeFlushQueuedDpcs();

// ---- Executive resources and critical regions ----
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
NTSTATUS ExInitializeResourceLite(ERESOURCE* resource);
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);
// Inside a critical region, at most at APC_LEVEL.
BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait);
void ExReleaseResourceLite(ERESOURCE* resource);

void ExInitializeFastMutex(FAST_MUTEX* mutex);
// At most at APC_LEVEL; raises to APC_LEVEL until the release.
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// ---- Threads, processes, waiting ----
NTSTATUS PsCreateSystemThread(HANDLE* thread, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, HANDLE process,
                              CLIENT_ID* clientId, PKSTART_ROUTINE routine, PVOID context);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS status);
PETHREAD PsGetCurrentThread();
PEPROCESS PsGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
// Waits for a thread handle to end; PASSIVE_LEVEL. Only threads can be waited for here.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout);
// Negative intervals are relative, in 100 ns units; at most at APC_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);
// The calling thread's stack: its lowest address and one past its highest.
// What is left is the distance from the caller's frame down to the low
// limit. Found by name (5.1 and later).
void IoGetStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit);
[[noreturn]] void KeBugCheck(ULONG code);
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Version and routines ----
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* information);
BOOLEAN PsGetVersion(ULONG* major, ULONG* minor, ULONG* build, UNICODE_STRING* servicePack);
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* name);

// Class 11 (the loaded modules) only; a short buffer gives
// STATUS_INFO_LENGTH_MISMATCH with the size needed.
NTSTATUS ZwQuerySystemInformation(ULONG informationClass, PVOID information, ULONG length, ULONG* returnLength);

// ---- Strings ----
void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source);
void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source);
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source);
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);

// ---- Handles, files, devices, links ----
NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ZwOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                    ULONG shareAccess, ULONG openOptions);
NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                               IO_STATUS_BLOCK* status, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);

// ---- Device objects and their attachment stacks (PASSIVE_LEVEL) ----
// A device object of `driver` with `extensionBytes` of zeroed extension,
// named in the object directory when `name` is given; DO_DEVICE_INITIALIZING
// is set until the driver clears it.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionBytes, UNICODE_STRING* name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** device);
// The name goes at once; the memory stays while references are held. The
// device must not be attached to another one.
void IoDeleteDevice(DEVICE_OBJECT* device);
// Attaches `source` on top of `target`'s stack; the device it now lies on,
// or null when `target` is being deleted.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// Detaches the device attached on top of `target`.
void IoDetachDevice(DEVICE_OBJECT* target);
// The bottom of `device`'s stack, referenced. Found by name (5.1 and later).
DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device);

// ---- The object directory (PASSIVE_LEVEL) ----
// "\Device\x" names a device, "\Driver\x" a driver; a symbolic link is
// followed to its target. The object must be of `type` (any when null);
// the reference is dropped with ObDereferenceObject. A device still
// initializing answers STATUS_NO_SUCH_DEVICE. Found by name.
NTSTATUS ObReferenceObjectByName(UNICODE_STRING* name, ULONG attributes, ACCESS_STATE* accessState,
                                 ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID parseContext,
                                 PVOID* object);
void ObDereferenceObject(PVOID object);
// Directories: "\", "\Device", "\Driver", and every folder of a name
// below them ("\Device\Harddisk0" when "\Device\Harddisk0\DR0" exists).
NTSTATUS ZwOpenDirectoryObject(HANDLE* directory, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Lists entries in name order from `*context` (from the first with
// `restartScan`): an array of OBJECT_DIRECTORY_INFORMATION ended by a zeroed
// one, then the texts. STATUS_BUFFER_TOO_SMALL (with the size needed) when
// not one entry fits, STATUS_MORE_ENTRIES when not all of them do,
// STATUS_NO_MORE_ENTRIES past the last. Found by name.
NTSTATUS ZwQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                                BOOLEAN restartScan, ULONG* context, ULONG* returnLength);

// ---- Registry (PASSIVE_LEVEL) ----
// Paths under "\Registry\Machine\" reach the machine hive; a RootDirectory
// key handle makes the name relative to that key.
NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Creates only the last component: a missing parent gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG titleIndex,
                     UNICODE_STRING* keyClass, ULONG options, ULONG* disposition);
NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* name, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, UNICODE_STRING* name, ULONG titleIndex, ULONG type, PVOID data, ULONG bytes);
// Direct entries only: REG_DWORD into a ULONG, strings into a UNICODE_STRING
// with its own buffer, other types into a buffer whose first LONG is minus its size.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, RTL_QUERY_REGISTRY_TABLE* table,
                                PVOID context, PVOID environment);
