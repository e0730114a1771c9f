// The check value that ties a data file's content to the delivery it came
// from, and the version and check values stored for each file. A check value
// is 5 lower-case hexadecimal digits; a file that cannot be read has none,
// and none never matches.
//
// Each member keeps her own lists (data_folder.h), so the values that
// describe them are hers too: they are stored under the member's own
// "Software\Brackwater\Settings" (HKEY_CURRENT_USER), with the names and
// forms of the machine's values, and written by her client directly. No
// member's values decide whether another member's lists are current, and a
// client bound to no core (no registry handler) keeps them all the same.
#pragma once

#include <filesystem>
#include <string>

#include "core/clientlib/nrvbkwcore.h"
#include "platform/base/win_types.h"

namespace client::settings {

// The handler through which the client's HKLM values are written (the
// filtering core's, when the client is bound to it); null writes directly.
// The values below are the member's own and never go through it.
void SetSettingsRegistryHandler(NrvBKWCore::IRegistryHandler* handler);
NrvBKWCore::IRegistryHandler* GetSettingsRegistryHandler();

std::wstring ComputeDataFileCheck(const std::filesystem::path& path, const std::wstring& extra);
bool DataFileCheckMatches(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName);
void StoreDataFileCheck(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName);
bool IsDataFileCurrent(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName,
                       DWORD wantedVersion, const wchar_t* versionName);
void StoreDataFileVersion(const wchar_t* versionName, DWORD version);
bool IsDictionariesFileCurrent(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName,
                               DWORD wantedVersion, const wchar_t* versionName, const std::wstring& wantedLocale,
                               const wchar_t* localeName);
void StoreDictionariesLocale(const wchar_t* localeName, const std::wstring& locale);

}  // namespace client::settings
