#include "client/settings/data_folder.h"

#include <mutex>
#include <optional>

#include "client/server/product_settings.h"
#include "platform/filestore/file_store.h"
#include "platform/folders/known_folders.h"

namespace client::settings {
namespace {

std::mutex g_foldersLock;
std::optional<std::filesystem::path> g_installFolder;
std::optional<std::filesystem::path> g_dataFolder;

std::filesystem::path ComputeDataFolder() {
  const std::filesystem::path shared = platform::folders::CommonAppData() / "Brackwater";
  if (platform::filestore::EnsureSharedFolder(shared, kSuiteGroup)) return shared;
  // The temporary folder is shared by every user: the fallback is the user's
  // own, private folder there, and anything else in its place is refused.
  const std::uint32_t uid = platform::folders::CurrentUid();
  const std::filesystem::path own = platform::folders::TempFolder() / ("Brackwater-" + std::to_string(uid));
  if (platform::folders::EnsurePrivateFolder(own, uid)) return own;
  return {};
}

std::filesystem::path DataFile(const char* name) {
  const std::filesystem::path folder = GetDataFolder();
  if (folder.empty()) return {};
  const std::filesystem::path path = folder / name;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
  }
  return path;
}

}  // namespace

std::filesystem::path GetInstallFolder() {
  std::lock_guard<std::mutex> hold(g_foldersLock);
  if (!g_installFolder) {
    g_installFolder = std::filesystem::path(server::GetInstallDir());
  }
  return *g_installFolder;
}

std::filesystem::path GetDataFolder() {
  std::lock_guard<std::mutex> hold(g_foldersLock);
  if (!g_dataFolder) g_dataFolder = ComputeDataFolder();
  return *g_dataFolder;
}

void FreeFolderPaths() {
  std::lock_guard<std::mutex> hold(g_foldersLock);
  g_installFolder.reset();
  g_dataFolder.reset();
}

std::filesystem::path GetUserPrefsPath() { return DataFile("user.prefs"); }
std::filesystem::path GetGlobalPrefsPath() { return DataFile("global.prefs"); }
std::filesystem::path GetProtocolsPath() { return DataFile("protocols.dat"); }
std::filesystem::path GetEmailControlPath() { return DataFile("emailcontrol.dat"); }
std::filesystem::path GetKeywordsPath() { return DataFile("keywords.dat"); }
std::filesystem::path GetDictionariesPath() { return DataFile("dictionaries.dat"); }
std::filesystem::path GetVideoPatternsPath() { return DataFile("video_patterns.dat"); }
std::filesystem::path GetSearchTermsPath() { return DataFile("search_terms.dat"); }

}  // namespace client::settings
