// Which files a process runs code from, judged by the files themselves: each
// executable mapping is looked at through its map_files entry, the mapped
// file even when its path now names another file or none. Shared by the
// check of a peer that must be genuine (genuine_process.h) and by the
// socket filter's look at its own process (own_process.h).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace platform::process {

// Whether only root may change the file `st` describes: root's, and not
// writable by its group or by others.
inline bool OnlyRootMayChange(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the file `name` of the /proc folder `folder` whole into `content`;
// false when it cannot be opened or read, or is longer than `limit`.
bool ReadProcFile(int folder, const char* name, std::size_t limit, std::string* content);

enum class CodeFilesFinding {
  kRootOnly,   // every file it runs code from is root's alone
  kForeign,    // one is not
  kUnreadable  // its maps, or a mapping's file, could not be read
};

// The finding for the process whose /proc folder is `procFolder`, from one
// read of its maps. Anonymous code (a JIT) and the kernel's own pages come
// from no file and are not judged.
CodeFilesFinding JudgeCodeFiles(int procFolder);

}  // namespace platform::process
