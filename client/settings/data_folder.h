// Where the client keeps its downloaded lists: the data folder, the install
// folder and the path of each data file. The folders are worked out once and
// kept until FreeFolderPaths.
//
// The data folder is "Brackwater" under the root's /var/lib, shared by every
// user's client through the suite's group. When it cannot be made, the
// user's own folder under the temporary folder serves instead; that one is
// private (0700) and refused when it is a link or belongs to someone else, in
// which case the data folder is empty and no data file can be read or stored.
#pragma once

#include <filesystem>
#include <string>

#include "platform/folders/log_folder.h"

namespace client::settings {

// The group whose members share the data folder.
inline constexpr const char* kSuiteGroup = platform::folders::kSuiteGroup;

std::filesystem::path GetInstallFolder();
std::filesystem::path GetDataFolder();
void FreeFolderPaths();

// The data files. Each path function makes the file writable by its owner
// again when it exists, then returns its path.
std::filesystem::path GetUserPrefsPath();
std::filesystem::path GetGlobalPrefsPath();
std::filesystem::path GetProtocolsPath();
std::filesystem::path GetEmailControlPath();
std::filesystem::path GetKeywordsPath();
std::filesystem::path GetDictionariesPath();
std::filesystem::path GetVideoPatternsPath();
std::filesystem::path GetSearchTermsPath();

}  // namespace client::settings
