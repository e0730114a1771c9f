#include "platform/registry/reg_key.h"

#include <cstring>
#include <utility>

#include "platform/registry/generation.h"
#include "platform/registry/hive.h"
#include "platform/registry/key_handle.h"

namespace platform::registry {

namespace {

bool StampOf(const KeyObject* object, std::uint64_t& stamp) {
  if (object == nullptr || !object->hive) return false;
  Generation* generation = object->hive->generation();
  return generation != nullptr && generation->StableTag(stamp);
}

}  // namespace

bool HiveWriteStamp(HKEY root, std::uint64_t& stamp) {
  if (!IsPredefinedKey(root)) return false;
  if (root == HKEY_LOCAL_MACHINE) {
    // The machine's hive is the same for the process's life: kept here, so
    // that a look at its stamp (every thread's, many times a second) takes
    // no reference of a shared object.
    static const std::shared_ptr<KeyObject> machine = LookupKey(root);
    return StampOf(machine.get(), stamp);
  }
  return StampOf(LookupKey(root).get(), stamp);
}

RegKey::RegKey(RegKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    m_key = std::exchange(other.m_key, nullptr);
  }
  return *this;
}

LSTATUS RegKey::Open(HKEY parent, std::wstring_view path, REGSAM access) {
  Close();
  std::wstring p(path);
  return RegOpenKeyExW(parent, p.c_str(), 0, access, &m_key);
}

LSTATUS RegKey::Create(HKEY parent, std::wstring_view path, REGSAM access, DWORD* disposition) {
  Close();
  std::wstring p(path);
  return RegCreateKeyExW(parent, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                         &m_key, disposition);
}

void RegKey::Close() {
  if (m_key != nullptr) {
    RegCloseKey(m_key);
    m_key = nullptr;
  }
}

LSTATUS RegKey::QueryValue(std::wstring_view name, DWORD& type, std::vector<BYTE>& data) const {
  std::wstring n(name);
  std::vector<BYTE> buffer(64);
  for (;;) {
    DWORD bytes = static_cast<DWORD>(buffer.size());
    DWORD t = REG_NONE;
    LSTATUS st = RegQueryValueExW(m_key, n.c_str(), nullptr, &t, buffer.data(), &bytes);
    if (st == ERROR_MORE_DATA) {
      // The value may grow again between the two calls; ask until it fits.
      buffer.resize(bytes);
      continue;
    }
    if (st != ERROR_SUCCESS) return st;
    buffer.resize(bytes);
    type = t;
    data = std::move(buffer);
    return ERROR_SUCCESS;
  }
}

LSTATUS RegKey::QueryString(std::wstring_view name, std::wstring& value) const {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  LSTATUS st = QueryValue(name, type, data);
  if (st != ERROR_SUCCESS) return st;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  std::size_t end = text.find(L'\0');
  if (end != std::wstring::npos) text.resize(end);
  value = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS RegKey::QueryDword(std::wstring_view name, DWORD& value) const {
  std::wstring n(name);
  DWORD v = 0;
  DWORD bytes = sizeof v;
  LSTATUS st = RegGetValueW(m_key, nullptr, n.c_str(), RRF_RT_DWORD, nullptr, &v, &bytes);
  if (st == ERROR_SUCCESS) value = v;
  return st;
}

LSTATUS RegKey::QueryQword(std::wstring_view name, ULONGLONG& value) const {
  std::wstring n(name);
  ULONGLONG v = 0;
  DWORD bytes = sizeof v;
  LSTATUS st = RegGetValueW(m_key, nullptr, n.c_str(), RRF_RT_QWORD, nullptr, &v, &bytes);
  if (st == ERROR_SUCCESS) value = v;
  return st;
}

LSTATUS RegKey::QueryMultiString(std::wstring_view name, std::vector<std::wstring>& value) const {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  LSTATUS st = QueryValue(name, type, data);
  if (st != ERROR_SUCCESS) return st;
  if (type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\0', start);
    if (end == std::wstring::npos) end = text.size();
    if (end == start) break;  // the empty string that ends the list
    items.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  value = std::move(items);
  return ERROR_SUCCESS;
}

LSTATUS RegKey::SetString(std::wstring_view name, std::wstring_view value, DWORD type) {
  std::wstring n(name);
  std::wstring v(value);
  return RegSetValueExW(m_key, n.c_str(), 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

LSTATUS RegKey::SetDword(std::wstring_view name, DWORD value) {
  std::wstring n(name);
  return RegSetValueExW(m_key, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

LSTATUS RegKey::SetQword(std::wstring_view name, ULONGLONG value) {
  std::wstring n(name);
  return RegSetValueExW(m_key, n.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

LSTATUS RegKey::SetBinary(std::wstring_view name, const void* data, DWORD bytes) {
  std::wstring n(name);
  return RegSetValueExW(m_key, n.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(data), bytes);
}

LSTATUS RegKey::SetMultiString(std::wstring_view name, const std::vector<std::wstring>& value) {
  std::wstring n(name);
  std::wstring joined;
  for (const auto& item : value) {
    joined += item;
    joined += L'\0';
  }
  joined += L'\0';
  return RegSetValueExW(m_key, n.c_str(), 0, REG_MULTI_SZ,
                        reinterpret_cast<const BYTE*>(joined.data()),
                        static_cast<DWORD>(joined.size() * sizeof(wchar_t)));
}

LSTATUS RegKey::DeleteValue(std::wstring_view name) {
  std::wstring n(name);
  return RegDeleteValueW(m_key, n.c_str());
}

LSTATUS RegKey::DeleteSubKey(std::wstring_view path) {
  std::wstring p(path);
  return RegDeleteKeyW(m_key, p.c_str());
}

LSTATUS RegKey::DeleteTree(std::wstring_view path) {
  std::wstring p(path);
  return RegDeleteTreeW(m_key, p.c_str());
}

LSTATUS RegKey::EnumSubKeys(std::vector<std::wstring>& names) const {
  std::vector<std::wstring> out;
  wchar_t buffer[REG_MAX_KEY_NAME_CHARS + 1];
  for (DWORD i = 0;; ++i) {
    DWORD chars = REG_MAX_KEY_NAME_CHARS + 1;
    LSTATUS st = RegEnumKeyExW(m_key, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    out.emplace_back(buffer, chars);
  }
  names = std::move(out);
  return ERROR_SUCCESS;
}

LSTATUS RegKey::EnumValueNames(std::vector<std::wstring>& names) const {
  std::vector<std::wstring> out;
  std::vector<wchar_t> buffer(REG_MAX_VALUE_NAME_CHARS + 1);
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(buffer.size());
    LSTATUS st = RegEnumValueW(m_key, i, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    out.emplace_back(buffer.data(), chars);
  }
  names = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
