#include "drivers/ksupport/registry_key.h"

#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {
constexpr ULONG kProbeBytes = 16;
}

NTSTATUS RegistryKey::Open(const WCHAR* path, bool isVolatile) {
  if (WideIsEmpty(path)) return STATUS_INVALID_PARAMETER;
  Close();
  if (!m_path.Assign(path)) return STATUS_INSUFFICIENT_RESOURCES;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, m_path.Counted(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  NTSTATUS status = ZwOpenKey(&m_handle, KEY_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) {
    m_handle = nullptr;
    status = ZwCreateKey(&m_handle, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                         isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) m_handle = nullptr;
  }
  return status;
}

NTSTATUS RegistryKey::OpenSubKey(const WCHAR* parentPath, const WCHAR* name, bool isVolatile) {
  if (WideIsEmpty(parentPath) || WideIsEmpty(name)) return STATUS_INVALID_PARAMETER;
  KernelString full(PagedPool);
  if (!full.Assign(parentPath)) return STATUS_INSUFFICIENT_RESOURCES;
  if (full.At(full.Chars() - 1) != u'\\' && !full.Append(u"\\")) return STATUS_INSUFFICIENT_RESOURCES;
  if (!full.Append(name)) return STATUS_INSUFFICIENT_RESOURCES;
  return Open(full.Text(), isVolatile);
}

NTSTATUS RegistryKey::QueryValue(const WCHAR* name, void* buffer, ULONG* bytes, ULONG type) {
  if (m_handle == nullptr || bytes == nullptr || (buffer == nullptr && *bytes != 0)) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  alignas(8) UCHAR probe[kProbeBytes];
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(m_handle, &valueName, KeyValuePartialInformation, probe, sizeof probe, &needed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return status;
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(probe);
  if (info->Type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  ULONG dataLength = info->DataLength;
  if (dataLength > *bytes) {
    *bytes = dataLength;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (type == REG_DWORD && dataLength <= sizeof(ULONG)) {
    // Read straight into the caller's buffer.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, name, buffer, 0, nullptr, 0};
    status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<const WCHAR*>(m_handle), table, nullptr, nullptr);
    if (NT_SUCCESS(status)) *bytes = dataLength;
    return status;
  }
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && *bytes >= sizeof(WCHAR)) {
    UNICODE_STRING text{0, static_cast<USHORT>(*bytes > 0xFFFE ? 0xFFFE : *bytes), static_cast<WCHAR*>(buffer)};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, name, &text, 0, nullptr, 0};
    status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<const WCHAR*>(m_handle), table, nullptr, nullptr);
    if (NT_SUCCESS(status)) *bytes = dataLength;
    return status;
  }
  // Binary and other data: a paged copy of the whole value.
  ULONG total = kKeyValuePartialHeader + dataLength;
  auto* full = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, total, kTagDefault));
  if (full == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ZwQueryValueKey(m_handle, &valueName, KeyValuePartialInformation, full, total, &needed);
  if (NT_SUCCESS(status)) {
    const auto* read = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(full);
    if (read->Type != type) {
      status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (read->DataLength > *bytes) {
      *bytes = read->DataLength;
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      if (read->DataLength != 0) std::memcpy(buffer, full + kKeyValuePartialHeader, read->DataLength);
      *bytes = read->DataLength;
    }
  } else if (status == STATUS_BUFFER_OVERFLOW) {
    status = STATUS_BUFFER_TOO_SMALL;  // the value grew between the two reads
    *bytes = needed > kKeyValuePartialHeader ? needed - kKeyValuePartialHeader : 0;
  }
  ExFreePoolWithTag(full, kTagDefault);
  return status;
}

NTSTATUS RegistryKey::QueryDword(const WCHAR* name, ULONG* value) {
  if (WideIsEmpty(name) || value == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG bytes = sizeof(ULONG);
  ULONG read = 0;
  NTSTATUS status = QueryValue(name, &read, &bytes, REG_DWORD);
  if (NT_SUCCESS(status)) *value = read;
  return status;
}

void RegistryKey::Close() {
  if (m_handle != nullptr) ZwClose(m_handle);
  m_handle = nullptr;
}

}  // namespace ksupport
