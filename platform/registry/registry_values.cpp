// Reading, writing and deleting values.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry/key_access.h"
#include "platform/registry/key_name.h"
#include "platform/registry/value_file.h"
#include "platform/registry/winreg.h"
#include "platform/registry/write_session.h"
#include "platform/text/codec.h"

using platform::registry::KeyObject;
using platform::UniqueFd;
using platform::registry::WriteSession;

namespace {

const wchar_t* OrEmpty(const wchar_t* s) { return s != nullptr ? s : L""; }

bool EndsWithNul(const std::string& data) {
  if (data.size() < sizeof(wchar_t)) return false;
  wchar_t last;
  std::memcpy(&last, data.data() + data.size() - sizeof(wchar_t), sizeof last);
  return last == L'\0';
}

void AppendNul(std::string& data) { data.append(sizeof(wchar_t), '\0'); }

// %NAME% replaced by the environment variable's value; unknown names and a
// lone % stay as they are, as ExpandEnvironmentStrings leaves them.
std::wstring ExpandEnvironment(std::wstring_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find(L'%', i);
    if (open == std::wstring_view::npos) break;
    std::size_t close = text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) break;
    out.append(text.substr(i, open - i));
    std::wstring_view name = text.substr(open + 1, close - open - 1);
    const char* value =
        name.empty() ? nullptr : std::getenv(platform::text::WideToUtf8(name).c_str());
    if (value != nullptr) {
      out += platform::text::Utf8ToWide(value);
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// Whether RegGetValueW's type restriction lets the value through.
LSTATUS CheckRestriction(DWORD flags, DWORD type, std::size_t bytes) {
  DWORD wanted = flags & RRF_RT_ANY;
  if (wanted == RRF_RT_ANY) return ERROR_SUCCESS;
  if ((TypeFlag(type) & wanted) == 0) return ERROR_UNSUPPORTED_TYPE;
  if (type == REG_DWORD && bytes != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_QWORD && bytes != 8) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_BINARY && (wanted & RRF_RT_REG_BINARY) == RRF_RT_REG_BINARY) {
    // RRF_RT_DWORD and RRF_RT_QWORD take a binary value of the right size only.
    if (wanted == RRF_RT_DWORD && bytes != 4) return ERROR_DATATYPE_MISMATCH;
    if (wanted == RRF_RT_QWORD && bytes != 8) return ERROR_DATATYPE_MISMATCH;
  }
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataBytes) {
  if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  DWORD valueType = REG_NONE;
  std::string value;
  LSTATUS st = platform::registry::GetValue(*object, OrEmpty(name), valueType, value);
  if (st != ERROR_SUCCESS) return st;
  if (type != nullptr) *type = valueType;
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  DWORD room = *dataBytes;
  *dataBytes = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value.size()) return ERROR_MORE_DATA;
  std::memcpy(data, value.data(), value.size());
  if (platform::registry::IsStringType(valueType) && !EndsWithNul(value) &&
      room - value.size() >= sizeof(wchar_t)) {
    std::memset(data + value.size(), 0, sizeof(wchar_t));
  }
  return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, const wchar_t* subKey, const wchar_t* name, DWORD flags, DWORD* type,
                     void* data, DWORD* dataBytes) {
  if ((flags & RRF_RT_ANY) == 0 || (data != nullptr && dataBytes == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((flags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD room = dataBytes != nullptr ? *dataBytes : 0;
  auto fail = [&](LSTATUS st) {
    if ((flags & RRF_ZEROONFAILURE) != 0 && data != nullptr) std::memset(data, 0, room);
    return st;
  };
  HKEY target = key;
  HKEY opened = nullptr;
  if (subKey != nullptr && *subKey != L'\0') {
    LSTATUS st = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE, &opened);
    if (st != ERROR_SUCCESS) return fail(st);
    target = opened;
  }
  auto object = platform::registry::LookupKey(target);
  DWORD valueType = REG_NONE;
  std::string value;
  LSTATUS st = !object ? ERROR_INVALID_HANDLE
               : !platform::registry::HasAccess(*object, KEY_QUERY_VALUE)
                   ? ERROR_ACCESS_DENIED
                   : platform::registry::GetValue(*object, OrEmpty(name), valueType, value);
  if (opened != nullptr) RegCloseKey(opened);
  if (st != ERROR_SUCCESS) return fail(st);

  if (valueType == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    std::wstring text(value.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    std::wstring expanded = ExpandEnvironment(text);
    value.assign(reinterpret_cast<const char*>(expanded.data()), expanded.size() * sizeof(wchar_t));
    valueType = REG_SZ;
  }
  st = CheckRestriction(flags, valueType, value.size());
  if (st != ERROR_SUCCESS) return fail(st);
  if (valueType == REG_SZ || valueType == REG_EXPAND_SZ) {
    if (!EndsWithNul(value)) AppendNul(value);
  } else if (valueType == REG_MULTI_SZ) {
    // A list ends in an empty string: two terminators in all.
    if (!EndsWithNul(value)) AppendNul(value);
    if (value.size() < 2 * sizeof(wchar_t) ||
        !EndsWithNul(value.substr(0, value.size() - sizeof(wchar_t)))) {
      AppendNul(value);
    }
  }
  if (type != nullptr) *type = valueType;
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  *dataBytes = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value.size()) return fail(ERROR_MORE_DATA);
  std::memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD, DWORD type, const BYTE* data,
                       DWORD dataBytes) {
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_SET_VALUE) || object->usersRoot) {
    return ERROR_ACCESS_DENIED;
  }
  if (data == nullptr && dataBytes != 0) return ERROR_NOACCESS;
  platform::registry::ValueRecord record;
  record.type = type;
  record.name = OrEmpty(name);
  if (record.name.size() > REG_MAX_VALUE_NAME_CHARS ||
      !platform::registry::SurvivesUtf16(record.name)) {
    return ERROR_INVALID_PARAMETER;
  }
  record.data = platform::registry::ToStoredData(type, data, dataBytes);
  if (record.data.size() > platform::registry::kMaxValueDataBytes) return ERROR_INVALID_PARAMETER;
  WriteSession session;
  LSTATUS st = session.Begin(*object->hive);
  if (st != ERROR_SUCCESS) return st;
  UniqueFd fd;
  st = platform::registry::OpenKeyFolder(*object, session.RootFd(), fd);
  if (st != ERROR_SUCCESS) return st;
  return platform::registry::WriteValue(*object->hive, fd.Get(), std::move(record));
}

LSTATUS RegSetKeyValueW(HKEY key, const wchar_t* subKey, const wchar_t* name, DWORD type,
                        const void* data, DWORD dataBytes) {
  if (subKey == nullptr || *subKey == L'\0') {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), dataBytes);
  }
  HKEY sub = nullptr;
  LSTATUS st = RegCreateKeyExW(key, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
  if (st != ERROR_SUCCESS) return st;
  st = RegSetValueExW(sub, name, 0, type, static_cast<const BYTE*>(data), dataBytes);
  RegCloseKey(sub);
  return st;
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name) {
  auto object = platform::registry::LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!platform::registry::HasAccess(*object, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (object->usersRoot) return ERROR_FILE_NOT_FOUND;
  std::wstring valueName = OrEmpty(name);
  if (valueName.size() > REG_MAX_VALUE_NAME_CHARS) return ERROR_FILE_NOT_FOUND;
  WriteSession session;
  LSTATUS st = session.Begin(*object->hive);
  if (st != ERROR_SUCCESS) return st;
  UniqueFd fd;
  st = platform::registry::OpenKeyFolder(*object, session.RootFd(), fd);
  if (st != ERROR_SUCCESS) return st;
  return platform::registry::RemoveValue(fd.Get(), valueName);
}
