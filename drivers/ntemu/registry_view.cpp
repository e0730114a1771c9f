// The kernel's view of the registry over the suite's registry store:
// "\Registry\Machine\..." is HKEY_LOCAL_MACHINE. String data cross as UTF-16
// bytes, as the kernel sees them, and are kept by the store as its wide text.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"
#include "drivers/ntemu/registry_store.h"
#include "platform/text/codec.h"

using namespace ntemu;

namespace {

constexpr std::u16string_view kMachine = u"\\REGISTRY\\MACHINE";
constexpr std::u16string_view kUsers = u"\\REGISTRY\\USER";

NTSTATUS FromStore(store::Result result) {
  switch (result) {
    case store::Result::Ok: return STATUS_SUCCESS;
    case store::Result::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case store::Result::AccessDenied: return STATUS_ACCESS_DENIED;
    case store::Result::InvalidParameter: return STATUS_INVALID_PARAMETER;
    case store::Result::InvalidHandle: return STATUS_INVALID_HANDLE;
    case store::Result::NoMemory: return STATUS_INSUFFICIENT_RESOURCES;
    case store::Result::Other: break;
  }
  return STATUS_UNSUCCESSFUL;
}

bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

struct KeyPath {
  store::Key root = nullptr;
  std::wstring sub;
  std::u16string full;
};

// Splits an object name into a store root and a sub-key.
NTSTATUS ResolvePath(OBJECT_ATTRIBUTES* attributes, KeyPath& out) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromCounted(attributes->ObjectName);
  while (!name.empty() && name.back() == u'\\') name.pop_back();
  if (attributes->RootDirectory != nullptr) {
    HandleEntry parent{HandleEntry::Kind::Key};
    if (!LookupHandle(attributes->RootDirectory, HandleEntry::Kind::Key, parent, "registry open")) {
      return STATUS_INVALID_HANDLE;
    }
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    out.root = parent.key;
    out.sub = platform::text::Utf16ToWide(name);
    out.full = name.empty() ? parent.path : parent.path + u"\\" + name;
    return STATUS_SUCCESS;
  }
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::u16string upper = UpperName(name);
  std::u16string_view prefix;
  if (upper.rfind(kMachine, 0) == 0) {
    out.root = store::MachineRoot();
    prefix = kMachine;
  } else if (upper.rfind(kUsers, 0) == 0) {
    out.root = store::UsersRoot();
    prefix = kUsers;
  } else {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::u16string rest = name.substr(prefix.size());
  if (!rest.empty() && rest[0] != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!rest.empty()) rest.erase(0, 1);
  out.sub = platform::text::Utf16ToWide(rest);
  out.full = name;
  return STATUS_SUCCESS;
}

NTSTATUS OpenOrCreate(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, bool create, ULONG options,
                      ULONG* disposition, const char* call) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, call)) return STATUS_UNSUCCESSFUL;
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  KeyPath path;
  NTSTATUS status = ResolvePath(attributes, path);
  if (!NT_SUCCESS(status)) return status;
  store::Key opened = nullptr;
  if (!create) {
    status = FromStore(store::Open(path.root, path.sub, access, opened));
  } else {
    // The kernel makes the last component only.
    std::size_t cut = path.sub.rfind(L'\\');
    if (cut != std::wstring::npos) {
      store::Key parent = nullptr;
      if (store::Open(path.root, path.sub.substr(0, cut), KEY_READ, parent) != store::Result::Ok) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      }
      store::Close(parent);
    }
    bool made = false;
    status = FromStore(store::Create(path.root, path.sub, options, access, opened, made));
    if (NT_SUCCESS(status) && disposition != nullptr) {
      *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
  }
  if (!NT_SUCCESS(status)) return status;
  HandleEntry entry{HandleEntry::Kind::Key};
  entry.key = opened;
  entry.access = access;
  entry.path = path.full;
  *key = InsertHandle(std::move(entry));
  return STATUS_SUCCESS;
}

// A value as the kernel sees it: its type and its bytes.
NTSTATUS ReadValue(store::Key key, const std::u16string& name, ULONG& type, std::vector<UCHAR>& data) {
  std::vector<UCHAR> raw;
  NTSTATUS status = FromStore(store::Query(key, platform::text::Utf16ToWide(name), type, raw));
  if (!NT_SUCCESS(status)) return status;
  if (IsString(type)) {
    std::wstring text(raw.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), raw.data(), text.size() * sizeof(wchar_t));
    std::string utf16 = platform::text::WideToUtf16Le(text);
    data.assign(utf16.begin(), utf16.end());
  } else {
    data.assign(raw.begin(), raw.end());
  }
  return STATUS_SUCCESS;
}

NTSTATUS KeyOf(HANDLE handle, store::Key& key, const char* call) {
  HandleEntry entry{HandleEntry::Kind::Key};
  if (!LookupHandle(handle, HandleEntry::Kind::Key, entry, call)) return STATUS_INVALID_HANDLE;
  key = entry.key;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
  return OpenOrCreate(key, access, attributes, false, 0, nullptr, "ZwOpenKey");
}

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG, UNICODE_STRING*,
                     ULONG options, ULONG* disposition) {
  return OpenOrCreate(key, access, attributes, true, options, disposition, "ZwCreateKey");
}

NTSTATUS ZwQueryValueKey(HANDLE handle, UNICODE_STRING* name, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, ULONG* resultLength) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
  store::Key key = nullptr;
  NTSTATUS status = KeyOf(handle, key, "ZwQueryValueKey");
  if (!NT_SUCCESS(status)) return status;
  if (resultLength == nullptr || (information == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  if (informationClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  ULONG type = 0;
  std::vector<UCHAR> data;
  status = ReadValue(key, FromCounted(name), type, data);
  if (!NT_SUCCESS(status)) return status;
  ULONG needed = kKeyValuePartialHeader + static_cast<ULONG>(data.size());
  *resultLength = needed;
  if (length < kKeyValuePartialHeader) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(information);
  ULONG header[3] = {0, type, static_cast<ULONG>(data.size())};
  std::memcpy(out, header, sizeof header);
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  if (!data.empty()) std::memcpy(out + kKeyValuePartialHeader, data.data(), data.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE handle, UNICODE_STRING* name, ULONG, ULONG type, PVOID data, ULONG bytes) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
  store::Key key = nullptr;
  NTSTATUS status = KeyOf(handle, key, "ZwSetValueKey");
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr && bytes != 0) return STATUS_INVALID_PARAMETER;
  std::wstring wideName = platform::text::Utf16ToWide(FromCounted(name));
  std::vector<UCHAR> stored;
  if (IsString(type)) {
    std::wstring text =
        platform::text::Utf16LeToWide(std::string_view(static_cast<const char*>(data), bytes));
    stored.resize(text.size() * sizeof(wchar_t));
    if (!text.empty()) std::memcpy(stored.data(), text.data(), stored.size());
  } else if (bytes != 0) {
    stored.assign(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + bytes);
  }
  return FromStore(store::Set(key, wideName, type, stored));
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, RTL_QUERY_REGISTRY_TABLE* table, PVOID,
                                PVOID) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues")) return STATUS_UNSUCCESSFUL;
  if (table == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
  store::Key key = nullptr;
  HANDLE opened = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if ((relativeTo & RTL_REGISTRY_HANDLE) != 0) {
    status = KeyOf(const_cast<WCHAR*>(path), key, "RtlQueryRegistryValues");
  } else if (relativeTo == RTL_REGISTRY_ABSOLUTE) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = ZwOpenKey(&opened, KEY_READ, &attributes);
    if (NT_SUCCESS(status)) status = KeyOf(opened, key, "RtlQueryRegistryValues");
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  for (RTL_QUERY_REGISTRY_TABLE* entry = table; NT_SUCCESS(status) && entry->Name != nullptr; ++entry) {
    if (entry->QueryRoutine != nullptr || (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) == 0 ||
        entry->EntryContext == nullptr) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    ULONG type = 0;
    std::vector<UCHAR> data;
    std::u16string name(entry->Name);
    NTSTATUS read = ReadValue(key, name, type, data);
    if (!NT_SUCCESS(read)) {
      if ((entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) status = read;
      continue;
    }
    if (IsString(type)) {
      auto* out = static_cast<UNICODE_STRING*>(entry->EntryContext);
      // The data hold the terminator; the counted string does not.
      std::size_t textBytes = data.size();
      while (textBytes >= 2 && data[textBytes - 1] == 0 && data[textBytes - 2] == 0) textBytes -= 2;
      if (out->Buffer == nullptr || textBytes + sizeof(WCHAR) > out->MaximumLength) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      std::memcpy(out->Buffer, data.data(), textBytes);
      out->Buffer[textBytes / sizeof(WCHAR)] = 0;
      out->Length = static_cast<USHORT>(textBytes);
    } else if (data.size() <= sizeof(ULONG) && type != REG_BINARY) {
      std::memcpy(entry->EntryContext, data.data(), data.size());
    } else {
      // The buffer's first LONG is minus its size; it receives size, type, data.
      LONG first = 0;
      std::memcpy(&first, entry->EntryContext, sizeof first);
      if (first >= 0) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      ULONG room = static_cast<ULONG>(-static_cast<LONGLONG>(first));
      if (data.size() + 2 * sizeof(ULONG) > room) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      auto* out = static_cast<UCHAR*>(entry->EntryContext);
      ULONG header[2] = {static_cast<ULONG>(data.size()), type};
      std::memcpy(out, header, sizeof header);
      if (!data.empty()) std::memcpy(out + sizeof header, data.data(), data.size());
    }
  }
  if (opened != nullptr) ZwClose(opened);
  return status;
}
