// Which programs the root service may start for a user: only a program that
// no one but root can change or replace. A program the user (or anyone else)
// could write to, or a folder on its path where someone could swap it, would
// let that person choose what runs in the user's desktop under the service's
// hand.
//
// The rule: the path is absolute; after every symbolic link is resolved, the
// file is a regular, executable file owned by root and not writable by group
// or others, and so is every folder from it up to "/" (a world-writable
// folder with the sticky bit, such as /tmp, does not count as safe). The
// program is then started by its resolved path, so no link can be changed
// between the check and the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::launch {

enum class TrustVerdict {
  Trusted,
  NotAbsolute,
  Missing,          // the path or a folder on it cannot be resolved or read
  NotRegularFile,
  NotExecutable,
  NotRootOwned,     // the file or a folder on its path belongs to another user
  WritableByOthers, // the file or a folder on its path is writable by group or others
};

const char* TrustVerdictName(TrustVerdict verdict);

// What the check needs of one entry of the resolved path.
struct PathFacts {
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // permission bits and file type, as stat gives them
  bool isDirectory = false;
  bool isRegularFile = false;
};

// The verdict for a resolved path given as facts: `file` first, then its
// folders from the nearest up to "/". No folder at all is Missing.
TrustVerdict JudgeResolvedPath(const PathFacts& file, const std::vector<PathFacts>& folders);

// Resolves `exe` and judges it; on Trusted `resolved` (may be null) receives
// the path to start.
TrustVerdict CheckTrustedExecutable(const std::filesystem::path& exe, std::filesystem::path* resolved);

// The same rule for a file that root's programs or every user's client take
// settings from: a regular file (executable or not) that only root can
// change or replace. On Trusted `resolved` (may be null) receives the path
// to open.
TrustVerdict CheckRootWrittenFile(const std::filesystem::path& file, std::filesystem::path* resolved);

}  // namespace platform::launch
