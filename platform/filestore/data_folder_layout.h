// The suite's data folder as root lays it out, so that what one member's
// client keeps there is hers alone and nothing a member can write steers
// root or another member:
//
//   <data folder>             root's, the suite's group, 03775: every member's
//                             client may add what the suite shares (logs, the
//                             program history), and the sticky bit keeps each
//                             entry its owner's (nobody renames, replaces or
//                             removes another's)
//   <data folder>/app-support the shared logs: root's, the suite's group,
//                             02770 (group_folder.h), as the log writers
//                             expect it (platform/folders/log_folder.h);
//                             made before any member can make it first
//   <data folder>/programs.dat, programs.dat.lock
//                             the program history every member's client
//                             writes: the suite's group, 0660, whoever made
//                             them
//   <data folder>/members     root's, 0755: only root adds a member's folder
//   <data folder>/members/<uid>
//                             that member's, 0700: her lists and their locks
//
// Everything is done through descriptors without following a link. An entry
// in the way of root's layout that is not what it must be (a link, a file, a
// "members" folder or a member's folder of someone else's making) is moved
// aside under a name starting with ".aside-", never entered. A log folder a
// member's client made is taken over with the records in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::filestore {

// Makes or repairs the data folder and its "app-support" and "members"
// folders as above (root only). `groupName` is the suite's group; without it
// the folders keep their group. False when the data folder cannot be made or
// is not a real folder.
bool EnsureDataFolderLayout(const std::filesystem::path& dataFolder, const std::string& groupName);

// Makes "members/<uid>" in the data folder for the member `uid`, or gives
// the one there back to her (root only): hers, her primary group, 0700. The
// data folder and its "members" folder must be root's and writable by root
// alone; a "members" folder that is not is moved aside and made anew. False
// when the folder cannot be made.
bool EnsureMemberFolder(const std::filesystem::path& dataFolder, std::uint32_t uid);

// True when `folder` is the calling member's own folder: a real folder (not
// a link) owned by `uid` in a "members" folder that is root's and writable by
// root alone. A folder of hers that she opened to others is closed again
// (0700). Nothing is made.
bool IsOwnMemberFolder(const std::filesystem::path& folder, std::uint32_t uid);

}  // namespace platform::filestore
