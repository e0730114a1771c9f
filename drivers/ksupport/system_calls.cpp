#include "drivers/ksupport/system_calls.h"

#include <cstring>
#include <initializer_list>

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/module_resolver.h"
#include "drivers/ksupport/routine_table.h"

namespace ksupport {
namespace {

constexpr UCHAR kLoadImmediate = 0xB8;  // mov eax, imm32

const WCHAR* const kStubs[] = {
    u"NTDLL.NtTerminateProcess",     u"NTDLL.NtTerminateThread", u"NTDLL.NtQueryVirtualMemory",
    u"NTDLL.NtQueryInformationThread", u"NTDLL.NtQueryDirectoryObject", u"NTDLL.NtSuspendThread",
    u"NTDLL.NtResumeThread",         u"NTDLL.NtGetContextThread", u"NTDLL.NtProtectVirtualMemory",
};
static_assert(sizeof kStubs / sizeof kStubs[0] == static_cast<int>(SystemCall::Count));

static_assert(kSystemCallCount == static_cast<int>(SystemCall::Count));

// Reads the number of a stub: the load at its first byte or three further.
ULONG StubNumber(const UCHAR* stub, const UCHAR* imageEnd) {
  for (std::size_t at : {std::size_t{0}, std::size_t{3}}) {
    if (imageEnd - stub < static_cast<std::ptrdiff_t>(at + 5) || stub[at] != kLoadImmediate) continue;
    ULONG number = 0;
    std::memcpy(&number, stub + at + 1, 4);
    return number < kSystemCallLimit ? number : kNoSystemCall;
  }
  return kNoSystemCall;
}

}  // namespace

bool ReadSystemCallNumbers() {
  SystemCallNumbers& numbers = Globals().systemCalls;
  if (numbers.tried) return numbers.read;
  numbers.tried = true;
  for (int i = 0; i < static_cast<int>(SystemCall::Count); ++i) {
    numbers.value[i] = kNoSystemCall;
    const void* base = nullptr;
    ULONG size = 0;
    auto* stub = static_cast<const UCHAR*>(ResolveModuleRoutineInImage(kStubs[i], &base, &size));
    if (stub != nullptr) numbers.value[i] = StubNumber(stub, static_cast<const UCHAR*>(base) + size);
  }
  numbers.read = numbers.value[static_cast<int>(SystemCall::Count) - 1] != kNoSystemCall;
  return numbers.read;
}

ULONG SystemCallNumber(SystemCall call) {
  ReadSystemCallNumbers();
  return Globals().systemCalls.value[static_cast<int>(call)];
}

PVOID FindUnexportedRoutine(const WCHAR* name, ULONG number, const WCHAR* start, const WCHAR* end) {
  if (name != nullptr) {
    if (PVOID found = ResolveModuleRoutine(name)) return found;
  }
  if (number == kNoSystemCall) return nullptr;
  const void* startImage = nullptr;
  const void* endImage = nullptr;
  ULONG startSize = 0, endSize = 0;
  auto* from = static_cast<const UCHAR*>(ResolveModuleRoutineInImage(start, &startImage, &startSize));
  auto* to = static_cast<const UCHAR*>(ResolveModuleRoutineInImage(end, &endImage, &endSize));
  // Both ends must lie in one image, in order, so that the scan stays inside it.
  if (from == nullptr || to == nullptr || startImage != endImage || from >= to) return nullptr;
  const UCHAR* imageEnd = static_cast<const UCHAR*>(startImage) + startSize;
  if (to > imageEnd) return nullptr;
  for (const UCHAR* at = from; at + 5 <= to; ++at) {
    ULONG value = 0;
    std::memcpy(&value, at + 1, 4);
    if (*at == kLoadImmediate && value == number) return const_cast<UCHAR*>(at);
  }
  return nullptr;
}

NTSTATUS QueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                              BOOLEAN restartScan, ULONG* context, ULONG* returnLength) {
  ResolverCaches& caches = Globals().resolver;
  if (!caches.directoryQueryLocated) {
    caches.directoryQueryLocated = true;
    // The name is asked of the system-routine lookup, which answers from the
    // kernel's own exports; only when that fails are NTDLL's stubs read.
    caches.directoryQuery = SystemRoutine(u"ZwQueryDirectoryObject");
    if (caches.directoryQuery == nullptr) {
      caches.directoryQuery = FindUnexportedRoutine(nullptr, SystemCallNumber(SystemCall::NtQueryDirectoryObject),
                                                    u"NTOSKRNL.ZwPulseEvent", u"NTOSKRNL.ZwSetTimer");
    }
  }
  if (caches.directoryQuery == nullptr) return STATUS_NOT_IMPLEMENTED;
  auto* query = reinterpret_cast<decltype(&ZwQueryDirectoryObject)>(caches.directoryQuery);
  return query(directory, buffer, length, returnSingleEntry, restartScan, context, returnLength);
}

}  // namespace ksupport
