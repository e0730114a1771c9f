// The processes of the system as /proc shows them: a snapshot of their ids
// and executable names, and the facts about one process that the suite asks
// for (its program's path, first argument, whether it still runs).
//
// A process's executable name is the last component of the path its
// /proc/<pid>/exe link names (without the " (deleted)" mark of a replaced
// file). Where that link cannot be read (another user's process while not
// root, a kernel thread) the name is the last component of the process's
// first argument, and failing that its kernel name ("comm"), which the kernel
// cuts to 15 bytes. Names are bytes as the system keeps them (UTF-8 in
// practice); nothing is changed in case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::process {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exeName;
};

// Every live process (zombies left out) in ascending pid order. False, with
// `entries` emptied, when the process list cannot be read at all.
bool TakeProcessSnapshot(std::vector<ProcessEntry>* entries);

// The executable name of one process as described above; empty when the
// process does not exist.
std::string ExecutableName(std::uint32_t pid);

// The target of /proc/<pid>/exe, without a " (deleted)" mark; empty when it
// cannot be read.
std::filesystem::path ExecutablePath(std::uint32_t pid);

// The first argument of the process as it was started (or as it rewrote
// it); empty when it cannot be read or there is none.
std::string FirstArgument(std::uint32_t pid);

// True while the process exists and has not ended (a zombie has ended).
bool IsProcessAlive(std::uint32_t pid);

// True when a live process runs a program from inside `folder` (an absolute
// path without links), works in it, or holds a file inside it open, also
// one removed since. Processes whose links cannot be read (another user's,
// when not root) are not seen; when the processes cannot be listed at all
// the folder counts as in use.
bool IsFolderInUse(const std::filesystem::path& folder);

// The folder that is read as /proc. Tests point it at a folder of their own
// that holds the same files; an empty path restores "/proc". Takes effect
// for every reader in this folder and in platform/session.
std::filesystem::path ProcRoot();
void SetProcRootForTesting(std::filesystem::path root);

// The whole content of a file under ProcRoot()/<pid>/ (e.g. "status"); false
// when it cannot be read.
bool ReadProcFile(std::uint32_t pid, const char* name, std::string* content);

}  // namespace platform::process
