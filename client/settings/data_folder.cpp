#include "client/settings/data_folder.h"

#include <mutex>
#include <optional>

#include "client/server/product_settings.h"
#include "platform/filestore/data_folder_layout.h"
#include "platform/filestore/file_store.h"
#include "platform/folders/known_folders.h"

namespace client::settings {
namespace {

std::mutex g_foldersLock;
std::optional<std::filesystem::path> g_installFolder;
std::optional<std::filesystem::path> g_dataFolder;
std::optional<std::filesystem::path> g_memberFolder;

// The user's own private folder, in her own state folder: no other user can
// make it first or swap it.
std::filesystem::path OwnPrivateFolder() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  const std::filesystem::path state = platform::folders::UserStateFolder(uid);
  if (state.empty()) return {};
  const std::filesystem::path own = state / "Brackwater";
  return platform::folders::EnsurePrivateFolder(own, uid) ? own : std::filesystem::path();
}

std::filesystem::path ComputeDataFolder() {
  const std::filesystem::path shared = platform::folders::DataFolder();
  if (platform::filestore::EnsureSharedFolder(shared, kSuiteGroup)) return shared;
  return OwnPrivateFolder();
}

std::filesystem::path ComputeMemberFolder() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  const std::filesystem::path own = platform::folders::MemberFolder(uid);
  if (platform::filestore::IsOwnMemberFolder(own, uid)) return own;
  // Root may lay its own out; a member's is made by root alone.
  if (uid == 0 && platform::filestore::EnsureMemberFolder(platform::folders::DataFolder(), uid)) return own;
  return OwnPrivateFolder();
}

std::filesystem::path DataFile(const char* name) {
  const std::filesystem::path folder = GetMemberDataFolder();
  if (folder.empty()) return {};
  const std::filesystem::path path = folder / name;
  platform::filestore::MakeOwnFileWritable(path);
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

std::filesystem::path GetMemberDataFolder() {
  std::lock_guard<std::mutex> hold(g_foldersLock);
  if (!g_memberFolder) g_memberFolder = ComputeMemberFolder();
  return *g_memberFolder;
}

void FreeFolderPaths() {
  std::lock_guard<std::mutex> hold(g_foldersLock);
  g_installFolder.reset();
  g_dataFolder.reset();
  g_memberFolder.reset();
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
