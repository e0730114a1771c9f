#include "client/settings/data_file_check.h"

#include <atomic>

#include "client/server/registry_access.h"
#include "client/settings/data_file_refresh.h"
#include "common/md5/md5_checksum.h"
#include "common/text/compare.h"

namespace client::settings {
namespace {

std::atomic<NrvBKWCore::IRegistryHandler*> g_handler{nullptr};

// The fixed word mixed into every check value, put together at run time so
// that it does not stand in the program as one string.
std::wstring CheckWord() {
  static const wchar_t* const pieces[] = {L"Ha", L"rb", L"ou", L"rL", L"ig", L"ht", L"Kin"};
  std::wstring word;
  for (const wchar_t* piece : pieces) word += piece;
  return word;
}

constexpr DWORD kNoVersion = 0xFFFFFFFFu;

// The member's own values, written by her client itself.
const HKEY kOwnValues = HKEY_CURRENT_USER;

std::wstring ReadOwnString(const wchar_t* name) { return server::ReadRegString(kOwnValues, server::kSettingsKey, name, L""); }

void WriteOwnString(const wchar_t* name, const std::wstring& value) {
  server::WriteRegString(kOwnValues, server::kSettingsKey, name, value, nullptr);
}

}  // namespace

void SetSettingsRegistryHandler(NrvBKWCore::IRegistryHandler* handler) { g_handler = handler; }
NrvBKWCore::IRegistryHandler* GetSettingsRegistryHandler() { return g_handler; }

std::wstring ComputeDataFileCheck(const std::filesystem::path& path, const std::wstring& extra) {
  std::string bytes;
  if (!ReadDataFile(path, bytes)) return L"";
  const std::wstring fileDigest = CMD5Checksum::GetBufferMD5(bytes.data(), bytes.size());
  const std::wstring digest = CMD5Checksum::GetStringMD5(fileDigest + CheckWord() + extra);
  return digest.substr(11, 5);
}

bool DataFileCheckMatches(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName) {
  const std::wstring check = ComputeDataFileCheck(path, extra);
  if (check.empty()) return false;
  const std::wstring stored = ReadOwnString(checkName);
  return !stored.empty() && stored == check;
}

void StoreDataFileCheck(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName) {
  WriteOwnString(checkName, ComputeDataFileCheck(path, extra));
}

bool IsDataFileCurrent(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName,
                       DWORD wantedVersion, const wchar_t* versionName) {
  return DataFileCheckMatches(extra, path, checkName) &&
         server::ReadRegDword(kOwnValues, server::kSettingsKey, versionName, 0) == wantedVersion;
}

void StoreDataFileVersion(const wchar_t* versionName, DWORD version) {
  server::WriteRegDword(kOwnValues, server::kSettingsKey, versionName, version, nullptr);
}

bool IsDictionariesFileCurrent(const std::wstring& extra, const std::filesystem::path& path, const wchar_t* checkName,
                               DWORD wantedVersion, const wchar_t* versionName, const std::wstring& wantedLocale,
                               const wchar_t* localeName) {
  if (!DataFileCheckMatches(extra, path, checkName)) return false;
  const DWORD stored = server::ReadRegDword(kOwnValues, server::kSettingsKey, versionName, kNoVersion);
  if (stored == kNoVersion || stored != wantedVersion) return false;
  const std::wstring locale = ReadOwnString(localeName);
  return !locale.empty() && common::text::EqualsNoCase(locale, wantedLocale);
}

void StoreDictionariesLocale(const wchar_t* localeName, const std::wstring& locale) {
  WriteOwnString(localeName, locale);
}

}  // namespace client::settings
