#include "client/shell/ksd/update_road_host.h"

#include <chrono>

#include "client/server/app_version.h"
#include "client/server/product_settings.h"
#include "client/settings/app_version.h"
#include "client/settings/data_folder.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/folders/known_folders.h"

namespace client::shell {

server::AppVersion KsdUpdateRoadHost::InstalledVersion() {
  return server::ParseAppVersion(settings::GetInstalledAppVersionText());
}

std::uint32_t KsdUpdateRoadHost::NextRemindTime() { return settings::ReadNextRemindTime(); }

std::uint32_t KsdUpdateRoadHost::ClientClock() { return m_app.ClientClock(); }

std::int64_t KsdUpdateRoadHost::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path KsdUpdateRoadHost::DataFolder() { return settings::GetDataFolder(); }

std::filesystem::path KsdUpdateRoadHost::TempFolder() {
  // The user's own runtime folder: nobody else can plant a package there.
  const std::uint32_t uid = platform::folders::CurrentUid();
  std::filesystem::path folder = platform::folders::UserRuntimeFolder(uid);
  if (folder.empty() || !platform::folders::EnsurePrivateFolder(folder, uid)) return {};
  return folder;
}

bool KsdUpdateRoadHost::PromptInstallUpdate() { return m_app.PromptInstallUpdate(); }

void KsdUpdateRoadHost::ShowUpgrade() { UIServicesProxy().ShowUpgrade(); }

void KsdUpdateRoadHost::ShowUpToDateNote() {
  UIServicesProxy().ShowNote(client::server::GetProductName(nullptr), L"Kinshield is up to date.", 5000, 1);
}

bool KsdUpdateRoadHost::StartDownloadUpdateThread(const std::wstring& version, const std::wstring& url,
                                                  const std::wstring& md5, const std::wstring& folder,
                                                  const std::wstring& fileName) {
  return m_app.StartDownloadUpdateThread(version, url, md5, folder, fileName);
}

NrvBKWCore::IRegistryHandler* KsdUpdateRoadHost::RegistryHandler() { return m_app.GetRegistryHandler(); }

}  // namespace client::shell
