// Walking the folders the engine guards without ever following a link.
//
// Each tree is opened at its top folder, and every entry below it is reached
// with openat from its own folder's descriptor, one name at a time and
// without following a link: never by a path walked from the top of the file
// system, which a user who can rename a folder on the way could point
// anywhere. An entry is remembered by the names that lead to it from its
// top and by its device and inode, so that it can be reached again the same
// way and told apart from whatever was put in its place since.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::kvg {

struct TreeEntry {
  std::size_t tree = 0;            // index of its top in the walked list
  std::vector<std::string> steps;  // names from the top; none for the top itself
  std::filesystem::path path;      // the top and the names: for names and logs only
  dev_t device = 0;
  ino_t inode = 0;
  std::uint32_t mode = 0;  // st_mode, with the file type
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 0;

  bool IsDirectory() const;
  bool IsRegular() const;
  bool SameFileAs(const TreeEntry& other) const { return device == other.device && inode == other.inode; }
};

// Every entry of the trees below `tops`, each top first and every folder
// before what it holds. Links and special files are listed but never
// opened; a folder on another file system than its top is listed but not
// entered. A top that is not a real folder (a link to one included) gives
// nothing.
std::vector<TreeEntry> WalkTrees(const std::vector<std::filesystem::path>& tops);

// The entry opened again along its names, each step without following a
// link: a folder for reading (O_DIRECTORY), a regular file for reading
// without blocking and without becoming a controlling terminal. Invalid when
// anything on the way is not a real folder, when the entry is no longer a
// folder or a regular file as it was, or when it is not the same file
// (device and inode) any more.
UniqueFd ReopenEntry(const std::vector<std::filesystem::path>& tops, const TreeEntry& entry);

// The entry's state as its descriptor shows it now (the names stay).
bool RestatEntry(int fd, TreeEntry& entry);

}  // namespace platform::kvg
