// The check value that ties a data file's content to the delivery it came
// from, and the version and check values stored for each file under HKLM
// "Software\Brackwater\Settings". A check value is 5 lower-case hexadecimal
// digits; a file that cannot be read has none, and none never matches.
#pragma once

#include <filesystem>
#include <string>

#include "core/clientlib/nrvbkwcore.h"
#include "platform/base/win_types.h"

namespace client::settings {

// The handler through which HKLM values are written (the filtering core's,
// when the client is bound to it); null writes directly.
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
