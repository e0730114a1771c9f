#include "drivers/ksupport/device_walk.h"

#include <cstring>

#include "drivers/ksupport/format_wide.h"
#include "drivers/ksupport/module_resolver.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/routine_table.h"
#include "drivers/ksupport/system_calls.h"
#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {

constexpr ULONG kFirstDirectoryBuffer = 332;
constexpr WCHAR kDeviceDirectory[] = u"\\Device";
constexpr WCHAR kDeviceType[] = u"Device";
constexpr SIZE_T kDevicePrefixChars = 8;  // "\Device\"
constexpr SIZE_T kMaxCountedChars = 0x7FFE;

struct ModuleTable {
  RTL_PROCESS_MODULES* modules;
  ULONG capacityBytes;
};

// What a lookup answers when the object went away, or is not ours to see:
// such an entry is passed over without a word.
bool NotFoundOrRefused(NTSTATUS status) {
  return status == STATUS_NO_SUCH_DEVICE || status == STATUS_OBJECT_NAME_NOT_FOUND ||
         status == STATUS_OBJECT_PATH_NOT_FOUND || status == STATUS_OBJECT_NAME_INVALID ||
         status == STATUS_DEVICE_DOES_NOT_EXIST || status == STATUS_DELETE_PENDING || status == STATUS_ACCESS_DENIED;
}

NTSTATUS ReferenceDeviceByName(UNICODE_STRING* name, DEVICE_OBJECT*& device) {
  auto* reference = RoutineAs<decltype(ObReferenceObjectByName)>(Routine::ObReferenceObjectByName);
  if (reference == nullptr) return STATUS_NOT_IMPLEMENTED;
  PVOID object = nullptr;
  NTSTATUS status = reference(name, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDeviceObjectType, KernelMode, nullptr, &object);
  if (NT_SUCCESS(status)) device = static_cast<DEVICE_OBJECT*>(object);
  return status;
}

bool Covered(const RTL_PROCESS_MODULES& table, const void* base, ULONG size) {
  for (ULONG i = 0; i < table.NumberOfModules; ++i) {
    if (table.Modules[i].ImageBase == base && table.Modules[i].ImageSize >= size) return true;
  }
  return false;
}

// The ANSI form of a counted name (characters beyond ASCII become "?"), cut
// to the record's path, with the file name behind its last backslash.
void StorePath(RTL_PROCESS_MODULE_INFORMATION& record, const UNICODE_STRING& name) {
  SIZE_T chars = name.Buffer != nullptr ? name.Length / sizeof(WCHAR) : 0;
  if (chars > sizeof record.FullPathName - 1) chars = sizeof record.FullPathName - 1;
  USHORT fileOffset = 0;
  for (SIZE_T i = 0; i < chars; ++i) {
    WCHAR c = name.Buffer[i];
    record.FullPathName[i] = static_cast<UCHAR>(c < 0x80 ? c : '?');
    if (c == u'\\') fileOffset = static_cast<USHORT>(i + 1);
  }
  record.FullPathName[chars] = 0;
  record.OffsetToFileName = fileOffset < chars ? fileOffset : 0;
}

const UNICODE_STRING& DriverPath(const DRIVER_OBJECT& driver) {
  if (const auto* entry = static_cast<const KLDR_DATA_TABLE_ENTRY*>(driver.DriverSection)) {
    if (entry->FullDllName.Length != 0) return entry->FullDllName;
    if (entry->BaseDllName.Length != 0) return entry->BaseDllName;
  }
  return driver.DriverName;
}

// Room for one record more: the buffer grows by 50 records at a time.
bool MakeRoom(ModuleTable& table) {
  SIZE_T used = kProcessModulesHeader + SIZE_T{table.modules->NumberOfModules} * sizeof(RTL_PROCESS_MODULE_INFORMATION);
  if (used + sizeof(RTL_PROCESS_MODULE_INFORMATION) <= table.capacityBytes) return true;
  if (table.capacityBytes > 0x7FFFFFFF - kModuleTableStep) return false;
  ULONG bytes = table.capacityBytes + kModuleTableStep;
  auto* grown = static_cast<RTL_PROCESS_MODULES*>(ExAllocatePoolWithTag(PagedPool, bytes, kTagModules));
  if (grown == nullptr) return false;
  std::memcpy(grown, table.modules, used);
  FreeModuleTable(table.modules);
  table.modules = grown;
  table.capacityBytes = bytes;
  return true;
}

void AddDriver(ModuleTable& table, const DRIVER_OBJECT* driver) {
  if (driver == nullptr || Covered(*table.modules, driver->DriverStart, driver->DriverSize)) return;
  if (table.modules->NumberOfModules > 0xFFFF || !MakeRoom(table)) return;
  ULONG index = table.modules->NumberOfModules;
  RTL_PROCESS_MODULE_INFORMATION& record = table.modules->Modules[index];
  std::memset(&record, 0, sizeof record);
  record.ImageBase = driver->DriverStart;
  record.ImageSize = driver->DriverSize;
  record.Flags = driver->Flags;
  record.LoadOrderIndex = static_cast<USHORT>(index);
  StorePath(record, DriverPath(*driver));
  table.modules->NumberOfModules = index + 1;
}

// Every driver of the device's stack, from the bottom up.
void AddStack(ModuleTable& table, DEVICE_OBJECT* device) {
  auto* baseOf = RoutineAs<decltype(IoGetDeviceAttachmentBaseRef)>(Routine::IoGetDeviceAttachmentBaseRef);
  DEVICE_OBJECT* bottom = baseOf != nullptr ? baseOf(device) : nullptr;
  for (DEVICE_OBJECT* at = bottom != nullptr ? bottom : device; at != nullptr; at = at->AttachedDevice) {
    AddDriver(table, at->DriverObject);
  }
  if (bottom != nullptr) ObDereferenceObject(bottom);
}

void AddDeviceEntry(ModuleTable& table, const OBJECT_DIRECTORY_INFORMATION& entry) {
  UNICODE_STRING deviceType;
  RtlInitUnicodeString(&deviceType, kDeviceType);
  if (entry.Name.Buffer == nullptr || !RtlEqualUnicodeString(&entry.TypeName, &deviceType, kFalse)) return;
  SIZE_T nameChars = entry.Name.Length / sizeof(WCHAR);
  if (kDevicePrefixChars + nameChars > kMaxCountedChars) return;
  WCHAR* path = WideAllocate(kDevicePrefixChars + nameChars + 1);
  if (path == nullptr) return;
  FormatWide(path, kDevicePrefixChars + nameChars + 1, u"\\Device\\%.*s", static_cast<int>(nameChars),
             static_cast<const WCHAR*>(entry.Name.Buffer));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = ReferenceDeviceByName(&name, device);
  WideFree(path);
  if (!NT_SUCCESS(status)) {
    if (!NotFoundOrRefused(status)) {
      DbgPrint("ksupport: a device of \\Device could not be referenced (0x%08X); its drivers are left out\n",
               static_cast<unsigned>(status));
    }
    return;
  }
  AddStack(table, device);
  ObDereferenceObject(device);
}

void AddDevices(ModuleTable& table) {
  UNICODE_STRING directoryName;
  RtlInitUnicodeString(&directoryName, kDeviceDirectory);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &directoryName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE directory = nullptr;
  if (!NT_SUCCESS(ZwOpenDirectoryObject(&directory, DIRECTORY_QUERY, &attributes))) return;
  ULONG bytes = kFirstDirectoryBuffer;
  void* buffer = ExAllocatePoolWithTag(PagedPool, bytes, kTagModules);
  ULONG context = 0;
  BOOLEAN restart = kTrue;
  while (buffer != nullptr) {
    ULONG returned = 0;
    NTSTATUS status = QueryDirectoryObject(directory, buffer, bytes, kTrue, restart, &context, &returned);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
      ExFreePoolWithTag(buffer, kTagModules);
      buffer = nullptr;
      if (bytes > 0x7FFFFFFF / 2) break;
      bytes *= 2;
      buffer = ExAllocatePoolWithTag(PagedPool, bytes, kTagModules);
      continue;
    }
    if (!NT_SUCCESS(status)) break;  // STATUS_NO_MORE_ENTRIES ends the listing
    restart = kFalse;
    AddDeviceEntry(table, *static_cast<const OBJECT_DIRECTORY_INFORMATION*>(buffer));
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kTagModules);
  ZwClose(directory);
}

}  // namespace

RTL_PROCESS_MODULES* MapDevicesToModules(bool withDevices) {
  ModuleTable table{nullptr, 0};
  table.modules = QueryModuleTable(&table.capacityBytes);
  if (table.modules != nullptr && withDevices) AddDevices(table);
  return table.modules;
}

}  // namespace ksupport
