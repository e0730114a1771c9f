// Provider mode for a test: the installer's mark of a product whose
// filtering runs in the preloaded socket filter (HKLM GUID value "1"), set
// or taken away under the test's root.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/filestore/data_folder_layout.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/registry/winreg.h"

namespace testkit {

// Sets (true) or removes (false) the mark; false when the registry refused.
inline bool SetProviderMode(bool on) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool done = true;
  if (on) {
    const unsigned char guid[16] = {0x4b, 0x53, 0x42, 0x57, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    done = RegSetValueExW(key, L"1", 0, REG_BINARY, guid, sizeof guid) == ERROR_SUCCESS;
  } else {
    RegDeleteValueW(key, L"1");
  }
  RegCloseKey(key);
  return done;
}

// The suite's data folder under the test's root, as the core makes it
// (root's, writable by the suite's group), with every folder above it open
// to the test's users: the filter links live in it. False when it cannot
// be made.
inline bool MakeDataFolder() {
  namespace fs = std::filesystem;
  const fs::path root = platform::folders::Root();
  if (root.empty()) return false;  // never the machine's own
  const fs::path data = platform::folders::DataFolder();
  std::error_code error;
  fs::create_directories(data.parent_path(), error);
  for (fs::path p = data.parent_path(); p != root && p.has_relative_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
  return platform::filestore::EnsureDataFolderLayout(data, platform::folders::kSuiteGroup);
}

// The socket filter `library` and its helper `helper` installed side by
// side in `folder` (root's, as the install leaves them), under the names
// they have in the build; the library's path.
inline std::filesystem::path InstallSocketFilter(const std::filesystem::path& library,
                                                 const std::filesystem::path& helper,
                                                 const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  constexpr fs::perms kInstalled = static_cast<fs::perms>(0755);
  fs::create_directories(folder);
  fs::permissions(folder, kInstalled);
  for (const fs::path& from : {library, helper}) {
    fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing);
    fs::permissions(folder / from.filename(), kInstalled);
  }
  return folder / library.filename();
}

}  // namespace testkit
