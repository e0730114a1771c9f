// Where the client keeps its downloaded lists: the data folder, the member's
// own folder in it, the install folder and the path of each data file. The
// folders are worked out once and kept until FreeFolderPaths.
//
// The data folder is "Brackwater" under the root's /var/lib, root's, shared
// by every member's client through the suite's group and sticky, so that
// each entry stays its owner's (platform/filestore/data_folder_layout.h): it
// holds what the suite shares (the usage logs, the program history, the
// update cache). When it cannot be made, the user's own private folder
// serves instead (see below).
//
// The lists that decide a member's rules (user.prefs, global.prefs and the
// other data files) and their locks are that member's alone: they live in
// her own folder "members/<uid>" of the data folder, which root makes for
// every member the core filters, hers and private, so that no other member
// can read or rewrite them and access protection leaves them to her client.
// Lists every member gets alike (global.prefs, protocols.dat,
// emailcontrol.dat) are kept as each member's own copy. Without such a
// folder (no core laid it out for her) the lists go to "Brackwater" in the
// user's own state folder, private (0700) and refused when it is a link or
// someone else's, in which case no data file can be read or stored.
#pragma once

#include <filesystem>
#include <string>

#include "platform/folders/log_folder.h"

namespace client::settings {

// The group whose members share the data folder.
inline constexpr const char* kSuiteGroup = platform::folders::kSuiteGroup;

std::filesystem::path GetInstallFolder();
std::filesystem::path GetDataFolder();
// The calling member's own folder for her lists; empty when there is none.
std::filesystem::path GetMemberDataFolder();
void FreeFolderPaths();

// The data files, in the member's own folder. Each path function makes the
// file writable by its owner again when it is a regular file of hers, then
// returns its path.
std::filesystem::path GetUserPrefsPath();
std::filesystem::path GetGlobalPrefsPath();
std::filesystem::path GetProtocolsPath();
std::filesystem::path GetEmailControlPath();
std::filesystem::path GetKeywordsPath();
std::filesystem::path GetDictionariesPath();
std::filesystem::path GetVideoPatternsPath();
std::filesystem::path GetSearchTermsPath();

}  // namespace client::settings
