#include "resettool/nv_reg_key.h"

#include <cstring>
#include <span>
#include <vector>

#include "platform/text/codec.h"
#include "resettool/secure_record.h"
#include "resettool/stream_cipher.h"

namespace resettool {
namespace {

bool IsText(DWORD type) { return type == REG_SZ || type == REG_MULTI_SZ; }

// The caller's wide text as narrow bytes, each character one byte, so every
// terminator stays where it was. A REG_SZ without terminator gets one.
std::vector<std::uint8_t> NarrowText(DWORD type, const void* data, DWORD size) {
  const std::wstring_view wide(static_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  std::string narrow = platform::text::WideToCp1252(wide);
  if (type == REG_SZ && (narrow.empty() || narrow.back() != '\0')) narrow.push_back('\0');
  return std::vector<std::uint8_t>(narrow.begin(), narrow.end());
}

}  // namespace

LSTATUS CNvRegKey::OpenKey(HKEY root, const wchar_t* subKey, REGSAM access) {
  CloseKey();
  m_status = RegOpenKeyExW(root, subKey, 0, access, &m_key);
  if (m_status != ERROR_SUCCESS) m_key = nullptr;
  return m_status;
}

LSTATUS CNvRegKey::CreateKey(HKEY root, const wchar_t* subKey, DWORD* disposition, DWORD /*grantOptions*/,
                             REGSAM access) {
  CloseKey();
  DWORD made = 0;
  m_status = RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &m_key, &made);
  if (m_status != ERROR_SUCCESS) m_key = nullptr;
  if (disposition != nullptr) *disposition = made;
  return m_status;
}

void CNvRegKey::CloseKey() {
  if (m_key != nullptr) RegCloseKey(m_key);
  m_key = nullptr;
  m_status = ERROR_INVALID_HANDLE;
}

LSTATUS CNvRegKey::WriteValue(const wchar_t* name, DWORD type, const void* data, DWORD size, DWORD options,
                              bool convertText) {
  if (m_status != ERROR_SUCCESS) return m_status;
  if (data == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  if ((options & kNvRegSecure) == 0) {
    return RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  std::vector<std::uint8_t> plain;
  if (convertText && IsText(type)) {
    plain = NarrowText(type, data, size);
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    plain.assign(bytes, bytes + size);
  }
  const auto record = BuildSecureRecord(type, plain, kRegistryKey);
  if (record.empty()) return kErrorCipherWrite;
  return RegSetValueExW(m_key, name, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
}

LSTATUS CNvRegKey::ReadValue(const wchar_t* name, DWORD* type, void* buffer, DWORD* size, DWORD options,
                             bool convertText) {
  if (m_status != ERROR_SUCCESS) return m_status;
  if (buffer != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if ((options & kNvRegSecure) != 0) return ReadSecure(name, type, buffer, size, convertText);
  return RegQueryValueExW(m_key, name, nullptr, type, static_cast<BYTE*>(buffer), size);
}

LSTATUS CNvRegKey::ReadSecure(const wchar_t* name, DWORD* type, void* buffer, DWORD* size, bool convertText) {
  std::vector<std::uint8_t> record(kSecureReadFirstBytes);
  DWORD recordType = 0;
  DWORD recordSize = static_cast<DWORD>(record.size());
  LSTATUS status = RegQueryValueExW(m_key, name, nullptr, &recordType, record.data(), &recordSize);
  if (status == ERROR_MORE_DATA) {
    record.resize(recordSize);
    status = RegQueryValueExW(m_key, name, nullptr, &recordType, record.data(), &recordSize);
  }
  if (status != ERROR_SUCCESS) return status;
  if (recordType != REG_BINARY) return ERROR_INVALID_DATA;
  record.resize(recordSize);

  DWORD valueType = 0;
  DWORD length = 0;
  status = CheckSecureRecord(record, &valueType, &length);
  if (status != ERROR_SUCCESS) return status;
  if (type != nullptr) *type = valueType;
  const bool widen = convertText && IsText(valueType);
  const DWORD needed = widen ? static_cast<DWORD>(length * sizeof(wchar_t)) : length;
  if (buffer == nullptr) {
    if (size != nullptr) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::vector<std::uint8_t> value;
  status = OpenSecureRecord(record, kRegistryKey, nullptr, &value);
  if (status != ERROR_SUCCESS) return status;
  if (widen) {
    const std::wstring wide =
        platform::text::Cp1252ToWide(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(wchar_t));
  } else {
    std::memcpy(buffer, value.data(), value.size());
  }
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS ReadRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD* type, void* buffer,
                          DWORD* size, DWORD options) {
  if (root == nullptr) return ERROR_BADKEY;
  if (buffer != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  CNvRegKey key;
  const LSTATUS status = key.OpenKey(root, subKey, KEY_READ);
  if (status != ERROR_SUCCESS) return status;
  return key.ReadValue(name, type, buffer, size, options, false);
}

LSTATUS WriteRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type, const void* data,
                           DWORD size, DWORD options) {
  if (root == nullptr) return ERROR_BADKEY;
  CNvRegKey key;
  const LSTATUS status = key.CreateKey(root, subKey, nullptr, options, KEY_ALL_ACCESS);
  if (status != ERROR_SUCCESS) return status;
  return key.WriteValue(name, type, data, size, options, false);
}

}  // namespace resettool
