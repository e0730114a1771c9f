#include "drivers/ksupport/service_registry.h"

#include <cstring>

#include "drivers/ksupport/format_wide.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {

constexpr ULONG kQueryBytes = 400;

bool IsPredefined(HANDLE key) {
  auto value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(key));
  return key == PredefinedRoot(kRootCurrentUser) || key == PredefinedRoot(kRootLocalMachine) ||
         key == PredefinedRoot(kRootUsers) || value == kRootCurrentUser || value == kRootLocalMachine ||
         value == kRootUsers;
}

HANDLE OpenWith(HANDLE parent, const WCHAR* path, bool writable) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, writable ? KEY_ALL_ACCESS : KEY_READ, &attributes))) return nullptr;
  return key;
}

}  // namespace

HANDLE ServiceRegOpen(HANDLE root, const WCHAR* path, bool writable) {
  if (WideIsEmpty(path) || root == nullptr) return nullptr;
  if (root == AbsoluteRoot()) return OpenWith(nullptr, path, writable);
  if (root == PredefinedRoot(kRootLocalMachine)) {
    WCHAR* full = FormatAllocated(u"\\Registry\\Machine\\%s", path);
    if (full == nullptr) return nullptr;
    HANDLE key = OpenWith(nullptr, full, writable);
    WideFree(full);
    return key;
  }
  if (IsPredefined(root)) return nullptr;
  return OpenWith(root, path, writable);
}

void ServiceRegClose(HANDLE key) {
  if (key == nullptr || key == AbsoluteRoot() || IsPredefined(key)) return;
  ZwClose(key);
}

bool ServiceRegSetValue(HANDLE key, const WCHAR* name, ULONG type, const void* data, ULONG bytes) {
  static const WCHAR kEmpty[] = u"";
  if (data == nullptr) {
    // Taken from an empty string, never read past it.
    data = kEmpty;
    if (bytes > sizeof kEmpty) bytes = sizeof kEmpty;
  }
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name != nullptr ? name : kEmpty);
  return NT_SUCCESS(ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes));
}

bool ServiceRegSetDword(HANDLE key, const WCHAR* name, ULONG value) {
  return ServiceRegSetValue(key, name, REG_DWORD, &value, sizeof value);
}

bool ServiceRegQueryValue(HANDLE key, const WCHAR* name, ULONG* type, void* buffer, ULONG bufferBytes,
                          ULONG* dataLength) {
  if (buffer == nullptr && bufferBytes != 0) return false;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name != nullptr ? name : u"");
  alignas(8) UCHAR local[kQueryBytes];
  UCHAR* query = local;
  ULONG queryBytes = sizeof local;
  // A caller's buffer that is large enough serves as the query buffer.
  if (bufferBytes >= kQueryBytes - 1 && reinterpret_cast<ULONG_PTR>(buffer) % alignof(ULONG) == 0) {
    query = static_cast<UCHAR*>(buffer);
    queryBytes = bufferBytes;
  }
  UCHAR* allocated = nullptr;
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, query, queryBytes, &needed);
  while ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) && needed > queryBytes &&
         needed < 0x7FFFFFF0) {
    if (allocated != nullptr) ExFreePoolWithTag(allocated, kTagRegistryQuery);
    allocated = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, needed + 4, kTagRegistryQuery));
    if (allocated == nullptr) return false;
    query = allocated;
    queryBytes = needed + 4;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, query, queryBytes, &needed);
  }
  bool ok = NT_SUCCESS(status);
  if (ok) {
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(query);
    ULONG length = info->DataLength;
    ULONG valueType = info->Type;
    ULONG copy = length < bufferBytes ? length : bufferBytes;
    if (copy != 0) std::memmove(buffer, query + kKeyValuePartialHeader, copy);
    if (type != nullptr) *type = valueType;
    if (dataLength != nullptr) *dataLength = length;
  }
  if (allocated != nullptr) ExFreePoolWithTag(allocated, kTagRegistryQuery);
  return ok;
}

bool ServiceRegQueryString(HANDLE key, const WCHAR* name, WCHAR* buffer, ULONG chars) {
  if (buffer == nullptr || chars == 0) return false;
  ULONG type = 0;
  ULONG length = 0;
  ULONG bytes = chars > 0x7FFFFFFF / sizeof(WCHAR) ? 0x7FFFFFFE : chars * static_cast<ULONG>(sizeof(WCHAR));
  if (!ServiceRegQueryValue(key, name, &type, buffer, bytes, &length)) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    buffer[0] = 0;
    return false;
  }
  ULONG units = (length < bytes ? length : bytes) / sizeof(WCHAR);
  buffer[units < chars ? units : chars - 1] = 0;
  return true;
}

}  // namespace ksupport
