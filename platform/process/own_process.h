// What the calling process can read of itself: the groups it holds, the
// program file it runs, and whether it runs unwatched on root's code alone
// (the user it acts as is platform/folders' CurrentUid). The socket filter asks these of the program it is
// loaded into, so nothing here keeps state or starts anything; each fact is
// read anew at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::process {

// Whether this process holds the group `gid`, as its effective group or
// among its supplementary ones.
bool OwnProcessHoldsGroup(std::uint32_t gid);

// The program file this process runs, as its exe link names it, without the
// " (deleted)" the kernel adds once the file was removed; nullopt when the
// link cannot be read.
std::optional<std::string> OwnProgramPath();

// Whether nothing traces this process and every file it runs code from is
// root's alone (code_files.h); false when either cannot be read.
bool OwnProcessUntracedOnRootCode();

// Whether the file at `path` is a regular file and it and the folder that
// holds it are root's and writable by root alone. Links are followed: what
// runs is the file itself.
bool IsRootOwnedProgram(const std::string& path);

}  // namespace platform::process
