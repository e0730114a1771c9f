// The version calls, the routines that can be found by name, and the
// counted-string helpers of the run-time library.
#include <cstring>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

struct Export {
  const char* name;
  PVOID address;
  ULONG sinceVersion;
};

template <class F>
PVOID Address(F* function) {
  return reinterpret_cast<PVOID>(function);
}

const Export kExports[] = {
    {"MmGetSystemRoutineAddress", Address(&MmGetSystemRoutineAddress), 5000},
    {"RtlGetVersion", Address(&RtlGetVersion), 5000},
    {"PsGetVersion", Address(&PsGetVersion), 5000},
    {"KeSetSystemAffinityThread", Address(&KeSetSystemAffinityThread), 5000},
    {"ObReferenceObjectByName", Address(&ObReferenceObjectByName), 5000},
    {"ZwQueryDirectoryObject", Address(&ZwQueryDirectoryObject), 5000},
    {"IoGetDeviceAttachmentBaseRef", Address(&IoGetDeviceAttachmentBaseRef), 5010},
    {"KeAcquireInStackQueuedSpinLock", Address(&KeAcquireInStackQueuedSpinLock), 5010},
    {"KeReleaseInStackQueuedSpinLock", Address(&KeReleaseInStackQueuedSpinLock), 5010},
    {"KeFlushQueuedDpcs", Address(&KeFlushQueuedDpcs), 5010},
    {"IoGetStackLimits", Address(&IoGetStackLimits), 5010},
    {"KeQueryActiveProcessorCount", Address(&KeQueryActiveProcessorCount), 6000},
    {"KeQueryMaximumProcessorCount", Address(&KeQueryMaximumProcessorCount), 6000},
    {"KeSetSystemAffinityThreadEx", Address(&KeSetSystemAffinityThreadEx), 6000},
    {"KeRevertToUserAffinityThreadEx", Address(&KeRevertToUserAffinityThreadEx), 6000},
    {"KeGetCurrentNodeNumber", Address(&KeGetCurrentNodeNumber), 6010},
    {"KeQueryNodeMaximumProcessorCount", Address(&KeQueryNodeMaximumProcessorCount), 6010},
    {"KeQueryHighestNodeNumber", Address(&KeQueryHighestNodeNumber), 6010},
    {"KeQueryLogicalProcessorRelationship", Address(&KeQueryLogicalProcessorRelationship), 6010},
    {"KeQueryActiveGroupCount", Address(&KeQueryActiveGroupCount), 6010},
    {"KeQueryActiveProcessorCountEx", Address(&KeQueryActiveProcessorCountEx), 6010},
    {"KeGetCurrentProcessorNumberEx", Address(&KeGetCurrentProcessorNumberEx), 6010},
    {"KeSetTargetProcessorDpcEx", Address(&KeSetTargetProcessorDpcEx), 6010},
    {"KeGetProcessorNumberFromIndex", Address(&KeGetProcessorNumberFromIndex), 6010},
    {"KeQueryMaximumProcessorCountEx", Address(&KeQueryMaximumProcessorCountEx), 6010},
    {"KeQueryMaximumGroupCount", Address(&KeQueryMaximumGroupCount), 6010},
    {"KeSetSystemGroupAffinityThread", Address(&KeSetSystemGroupAffinityThread), 6010},
    {"KeRevertToUserGroupAffinityThread", Address(&KeRevertToUserGroupAffinityThread), 6010},
};

void CopyText(WCHAR* out, std::size_t capacity, const std::u16string& text) {
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

}  // namespace

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* information) {
  if (information == nullptr || information->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
    return STATUS_INVALID_PARAMETER;
  }
  const KernelConfig& config = Kernel().config();
  information->dwMajorVersion = config.majorVersion;
  information->dwMinorVersion = config.minorVersion;
  information->dwBuildNumber = config.buildNumber;
  information->dwPlatformId = 2;
  CopyText(information->szCSDVersion, 128, config.servicePack);
  return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(ULONG* major, ULONG* minor, ULONG* build, UNICODE_STRING* servicePack) {
  const KernelConfig& config = Kernel().config();
  if (major != nullptr) *major = config.majorVersion;
  if (minor != nullptr) *minor = config.minorVersion;
  if (build != nullptr) *build = config.buildNumber;
  if (servicePack != nullptr && servicePack->Buffer != nullptr) {
    std::size_t room = servicePack->MaximumLength / sizeof(WCHAR);
    std::size_t n = std::min(config.servicePack.size(), room);
    std::memcpy(servicePack->Buffer, config.servicePack.data(), n * sizeof(WCHAR));
    servicePack->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  }
  return kFalse;  // a free build
}

PVOID MmGetSystemRoutineAddress(UNICODE_STRING* name) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress")) return nullptr;
  std::string wanted = Narrow(FromCounted(name));
  EmulatedKernel& kernel = Kernel();
  ULONG version = VersionNumber(kernel.config());
  {
    std::lock_guard lock(kernel.state().objectMutex);
    if (kernel.state().hiddenRoutines.count(wanted) != 0) return nullptr;
  }
  if (wanted == "RtlGetVersion" && !kernel.config().hasRtlGetVersion) return nullptr;
  for (const Export& entry : kExports) {
    if (wanted == entry.name) return version >= entry.sinceVersion ? entry.address : nullptr;
  }
  return nullptr;
}

void RtlInitUnicodeString(UNICODE_STRING* string, const WCHAR* source) {
  std::size_t length = 0;
  if (source != nullptr) {
    while (source[length] != 0 && length < 0x7FFE) ++length;
  }
  string->Buffer = const_cast<WCHAR*>(source);
  string->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  string->MaximumLength = source != nullptr ? static_cast<USHORT>(string->Length + sizeof(WCHAR)) : 0;
}

void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
  if (source == nullptr || source->Buffer == nullptr) {
    destination->Length = 0;
    return;
  }
  USHORT n = std::min(source->Length, destination->MaximumLength);
  n &= ~USHORT{1};
  std::memmove(destination->Buffer, source->Buffer, n);
  destination->Length = n;
  if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
  if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
  ULONG total = ULONG{destination->Length} + source->Length;
  if (total > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
  destination->Length = static_cast<USHORT>(total);
  if (total + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[total / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN caseInsensitive) {
  if (a->Length != b->Length) return kFalse;
  for (std::size_t i = 0; i < a->Length / sizeof(WCHAR); ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      x = RtlUpcaseUnicodeChar(x);
      y = RtlUpcaseUnicodeChar(y);
    }
    if (x != y) return kFalse;
  }
  return kTrue;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

NTSTATUS ZwQuerySystemInformation(ULONG informationClass, PVOID information, ULONG length, ULONG* returnLength) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQuerySystemInformation")) return STATUS_UNSUCCESSFUL;
  if (informationClass != SystemModuleInformation) return STATUS_INVALID_INFO_CLASS;
  if (information == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  EmulatedKernel::State& state = Kernel().state();
  std::lock_guard lock(state.objectMutex);
  ULONG needed = kProcessModulesHeader + static_cast<ULONG>(state.modules.size() * sizeof(RTL_PROCESS_MODULE_INFORMATION));
  if (returnLength != nullptr) *returnLength = needed;
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* out = static_cast<RTL_PROCESS_MODULES*>(information);
  std::memset(out, 0, needed);
  out->NumberOfModules = static_cast<ULONG>(state.modules.size());
  for (std::size_t i = 0; i < state.modules.size(); ++i) {
    const auto& module = state.modules[i];
    RTL_PROCESS_MODULE_INFORMATION& record = out->Modules[i];
    record.ImageBase = const_cast<void*>(module.base);
    record.ImageSize = module.size;
    record.LoadOrderIndex = static_cast<USHORT>(i);
    std::size_t n = std::min<std::size_t>(module.path.size(), sizeof record.FullPathName - 1);
    std::memcpy(record.FullPathName, module.path.data(), n);
    std::size_t cut = module.path.rfind('\\', n);
    record.OffsetToFileName = static_cast<USHORT>(cut == std::string::npos ? 0 : cut + 1);
  }
  return STATUS_SUCCESS;
}
