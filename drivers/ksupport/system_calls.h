// System-call numbers read from NTDLL's stubs, and kernel routines that are
// not exported, found by their system-call number between two that are
// (ZwQueryDirectoryObject among them). Every byte read lies inside the image
// the routines were found in.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

enum class SystemCall : int {
  NtTerminateProcess,
  NtTerminateThread,
  NtQueryVirtualMemory,
  NtQueryInformationThread,
  NtQueryDirectoryObject,
  NtSuspendThread,
  NtResumeThread,
  NtGetContextThread,
  NtProtectVirtualMemory,
  Count
};

inline constexpr ULONG kNoSystemCall = 0xFFFFFFFF;
inline constexpr ULONG kSystemCallLimit = 0x4000;

// Reads the numbers once; true when the last one was found.
bool ReadSystemCallNumbers();
// kNoSystemCall when it was not found.
ULONG SystemCallNumber(SystemCall call);

// The routine `name` when it resolves; otherwise, unless `number` is
// kNoSystemCall, the first load of `number` (0xB8 and the number) between
// the routines `start` and `end`; null when none.
PVOID FindUnexportedRoutine(const WCHAR* name, ULONG number, const WCHAR* start, const WCHAR* end);

// ZwQueryDirectoryObject, located once: by its name, else by
// NtQueryDirectoryObject's number between NTOSKRNL.ZwPulseEvent and
// NTOSKRNL.ZwSetTimer. STATUS_NOT_IMPLEMENTED when it cannot be located.
NTSTATUS QueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                              BOOLEAN restartScan, ULONG* context, ULONG* returnLength);

}  // namespace ksupport
