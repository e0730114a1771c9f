#include "client/server/update_manager.h"

#include <atomic>
#include <system_error>

#include "client/server/file_download.h"
#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"

namespace client::server {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_downloadRunning{false};

fs::path PathOfWide(const std::wstring& text) { return fs::path(platform::text::WideToUtf8(text)); }
std::wstring FromPath(const fs::path& path) { return platform::text::Utf8ToWide(path.string()); }

// The package is in place when it is the one recorded and its MD5 still
// matches the offer.
bool PackageInPlace(const std::wstring& folder, const std::wstring& fileName, const std::wstring& md5) {
  const std::wstring recorded = ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, common::refreshd::kUpdateFileMd5Value, L"");
  if (!platform::text::EqualsNoCase(recorded, md5)) return false;
  const fs::path file = PathOfWide(folder) / PathOfWide(fileName);
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  const std::wstring actual = CMD5Checksum::GetFileMD5(file);
  return !actual.empty() && platform::text::EqualsNoCase(actual, md5);
}

}  // namespace

DWORD UpdateCheckPeriodMs(DWORD minutes) {
  if (minutes == 0) minutes = kDefaultUpdateMinutes;
  if (minutes > kMaxUpdateMinutes) minutes = kMaxUpdateMinutes;
  return minutes * 60000;
}

DWORD ConfiguredUpdateCheckPeriodMs() {
  return UpdateCheckPeriodMs(ReadRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, kTimeToUpdateValue, kDefaultUpdateMinutes));
}

bool IsPromptDue(std::int64_t now, std::uint32_t lastNagTime) {
  return (now - static_cast<std::int64_t>(lastNagTime)) / 3600 > 24;
}

bool PromptIfDue(IUpdateRoadHost& host) {
  const std::int64_t now = host.Now();
  const DWORD last = ReadRegDword(HKEY_CURRENT_USER, kUpdatesKey, kLastNagTimeValue, 0);
  if (!IsPromptDue(now, last)) return false;
  WriteRegDword(HKEY_CURRENT_USER, kUpdatesKey, kLastNagTimeValue, static_cast<DWORD>(now), nullptr);
  return host.PromptInstallUpdate();
}

bool ClaimUpdateDownload() { return !g_downloadRunning.exchange(true); }
void ReleaseUpdateDownload() { g_downloadRunning = false; }
bool IsUpdateDownloadRunning() { return g_downloadRunning.load(); }

CUpdateManager::CUpdateManager(IUpdateRoadHost& host, std::wstring version)
    : m_host(host),
      m_versionText(std::move(version)),
      m_version(ParseAppVersion(m_versionText)),
      m_client(std::make_unique<common::refreshd::CRefreshdClient>()) {
  m_client->Start();
}

CUpdateManager::~CUpdateManager() { m_client->Stop(); }

bool CUpdateManager::IsNewerThanRunning() { return IsNewerVersion(m_version, m_host.InstalledVersion()); }

bool CUpdateManager::HasReachedAttemptLimit(std::int32_t allowed) const {
  const auto made = static_cast<std::int32_t>(ReadRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, m_versionText, 0));
  return made >= allowed;
}

std::wstring CUpdateManager::GetUpdatesCacheFolder() {
  const std::wstring fallback = FromPath(m_host.TempFolder());
  std::wstring value = ReadRegString(HKEY_LOCAL_MACHINE, kUpdatesKey, kUpdatesCacheValue, L"\\updates");
  if (value.empty()) return fallback;
  fs::path folder;
  if (value.front() == L'\\') {
    for (wchar_t& c : value) {
      if (c == L'\\') c = L'/';
    }
    folder = fs::path(m_host.DataFolder()).concat(platform::text::WideToUtf8(value));
  } else {
    folder = PathOfWide(value);
  }
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status)) return FromPath(folder);
  if (status.type() != fs::file_type::not_found) return fallback;
  fs::create_directories(folder, error);
  return error ? fallback : FromPath(folder);
}

void CUpdateManager::ProcessUpdateOffer(const std::wstring& url, const std::wstring& md5, std::int32_t allowed) {
  if (ShouldUseHTTP()) return;
  if (ReadRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, kNeverUpdateValue, 0) != 0 || !IsNewerThanRunning() ||
      HasReachedAttemptLimit(allowed)) {
    return;
  }
  const std::wstring folder = GetUpdatesCacheFolder();
  const std::wstring fileName = DownloadNameFromUrl(url);
  if (!IsSafeDownloadName(fileName)) return;

  if (!PackageInPlace(folder, fileName, md5)) {
    if (!ClaimUpdateDownload()) return;
    NrvBKWCore::IRegistryHandler* handler = m_host.RegistryHandler();
    const DWORD made = ReadRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, m_versionText, 0);
    WriteRegDword(HKEY_LOCAL_MACHINE, kUpdatesKey, m_versionText, made + 1, handler);
    if (!m_host.StartDownloadUpdateThread(m_versionText, url, md5, folder, fileName)) ReleaseUpdateDownload();
    return;
  }
  if (PromptIfDue(m_host)) m_client->PostUpdateRequest();
}

void CUpdateManager::CheckForUpgrade(bool askedByUser) {
  if (IsNewerThanRunning()) {
    const std::uint32_t remind = m_host.NextRemindTime();
    if (remind != 0 && remind >= m_host.ClientClock() && !askedByUser) return;
    m_host.ShowUpgrade();
    return;
  }
  if (askedByUser) m_host.ShowUpToDateNote();
}

}  // namespace client::server
