// The registry functions through which every part of the client reads and
// writes its settings. All work in the 32-bit view (one view here). HKLM
// writes go to the filtering core's registry handler when the client has one
// and is not in provider mode (UseRegistryHandler); everything else is
// written directly. The writers report nothing to their callers: a lost write
// is seen only as a value that stays as it was.
#pragma once

#include <string>

#include "core/clientlib/nrvbkwcore.h"

namespace client::server {

// The product's keys.
inline constexpr const wchar_t* kProductKey = L"Software\\Brackwater";
inline constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";
// The key of what the client keeps for its own member alone (the summary
// report's schedule, the remembered parent's password):
// "Software\Brackwater\Members\<SID of this process's user>". Written
// through the core's handler like every HKLM value.
std::wstring MemberKey();
// Provider mode is marked by the value "1" under this key.
inline constexpr const wchar_t* kGuidKey = L"SOFTWARE\\Brackwater\\GUID";

// The value's text (up to its first terminator) when it exists with a
// non-zero size, else `defaultText`.
std::wstring ReadRegString(HKEY root, const std::wstring& key, const std::wstring& name,
                           const std::wstring& defaultText);
// The value when it can be read into four bytes, else `defaultNumber`.
DWORD ReadRegDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD defaultNumber);

void CreateRegKey(HKEY root, const std::wstring& key, NrvBKWCore::IRegistryHandler* handler);
void WriteRegDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value,
                   NrvBKWCore::IRegistryHandler* handler);
// A REG_SZ of the text with its terminator.
void WriteRegString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value,
                    NrvBKWCore::IRegistryHandler* handler);
void DeleteRegValue(HKEY root, const std::wstring& key, const std::wstring& name,
                    NrvBKWCore::IRegistryHandler* handler);
void DeleteRegKey(HKEY root, const std::wstring& key, NrvBKWCore::IRegistryHandler* handler);

// True when `root` is HKLM, a handler is given and the provider-mode marker
// cannot be read. HKCU writes never use the handler.
bool UseRegistryHandler(HKEY root, const NrvBKWCore::IRegistryHandler* handler);

// The direct writes, each true when carried out.
namespace direct {
bool CreateKey(HKEY root, const std::wstring& key);
bool SetDword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value);
bool SetString(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& value);
bool DeleteValue(HKEY root, const std::wstring& key, const std::wstring& name);
bool DeleteKey(HKEY root, const std::wstring& key);
}  // namespace direct

}  // namespace client::server
