// An open registry key that closes itself, with typed reads and writes of
// single values: the form most of the suite uses.
//
// Every call returns the Win32 status of the registry function underneath;
// outputs are changed only on ERROR_SUCCESS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/winreg.h"

namespace platform::registry {

// A stamp of the hive that the predefined key `root` opens: it changes as
// soon as any process begins a write in that hive, and taking it makes no
// system call, so a process may keep what it read for as long as the stamp
// stays the same. False while a write is under way or when the hive keeps no
// stamp that this process may map; nothing read may then be kept.
bool HiveWriteStamp(HKEY root, std::uint64_t& stamp);

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LSTATUS Open(HKEY parent, std::wstring_view path, REGSAM access = KEY_READ);
  // Opens the key, making it and its missing parents first.
  LSTATUS Create(HKEY parent, std::wstring_view path, REGSAM access = KEY_ALL_ACCESS,
                 DWORD* disposition = nullptr);
  void Close();
  bool IsOpen() const { return m_key != nullptr; }
  HKEY get() const { return m_key; }

  // REG_SZ or REG_EXPAND_SZ (not expanded), without its terminator.
  LSTATUS QueryString(std::wstring_view name, std::wstring& value) const;
  // REG_DWORD of four bytes (or REG_BINARY of four bytes).
  LSTATUS QueryDword(std::wstring_view name, DWORD& value) const;
  LSTATUS QueryQword(std::wstring_view name, ULONGLONG& value) const;
  // REG_MULTI_SZ as its strings, without the final empty one.
  LSTATUS QueryMultiString(std::wstring_view name, std::vector<std::wstring>& value) const;
  // Any type; strings in their wchar_t form (winreg.h).
  LSTATUS QueryValue(std::wstring_view name, DWORD& type, std::vector<BYTE>& data) const;

  // Strings are stored with their terminator.
  LSTATUS SetString(std::wstring_view name, std::wstring_view value, DWORD type = REG_SZ);
  LSTATUS SetDword(std::wstring_view name, DWORD value);
  LSTATUS SetQword(std::wstring_view name, ULONGLONG value);
  LSTATUS SetBinary(std::wstring_view name, const void* data, DWORD bytes);
  LSTATUS SetMultiString(std::wstring_view name, const std::vector<std::wstring>& value);

  LSTATUS DeleteValue(std::wstring_view name);
  // Deletes a sub-key that has no sub-keys of its own.
  LSTATUS DeleteSubKey(std::wstring_view path);
  // Deletes a sub-key with everything below it.
  LSTATUS DeleteTree(std::wstring_view path);

  LSTATUS EnumSubKeys(std::vector<std::wstring>& names) const;
  LSTATUS EnumValueNames(std::vector<std::wstring>& names) const;

 private:
  HKEY m_key = nullptr;
};

}  // namespace platform::registry
