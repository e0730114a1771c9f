// Deleting files and folders now, or at the next restart when something
// refuses it now. What cannot be done at once goes into a pending-operations
// list (one root-owned file, kPendingOperationsFile under the root), which
// ProcessPendingFileOperations carries out: at boot, before the services
// start (the program zrk-restart-moves, run by its systemd unit), and again
// at the tool's next start.
//
// Nothing here follows a symbolic link: a link is deleted as itself, never
// descended into, and a pending operation whose path passes through a link
// is dropped rather than done.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/win_types.h"

namespace resettool {

// The pending-operations list, under the root.
inline constexpr const char* kPendingOperationsFile = "/var/lib/Norvane/pending-file-operations";
std::filesystem::path PendingOperationsFile();

// Without `replacement`: schedules the deletion of `existing`. With one: the
// replacement path is scheduled for deletion when it is a file, `existing`
// is moved (copied when `moveAllowed` is false) to a temporary "nvinst" name
// in the replacement's folder, and that name is scheduled to be moved onto
// the replacement. 0; ERROR_INVALID_PARAMETER for an empty path or one the
// list cannot hold; E_FAIL when no temporary name can be made; else the
// system error.
DWORD DeleteFileDeferred(std::wstring_view existing, std::wstring_view replacement, bool moveAllowed);

// Deletes every entry of a folder that matches the last component of
// `pattern` ("*" and "?" wildcards; "*.*" matches every name): files and
// links now or deferred, folders whose name does not start with "." through
// RemoveFolderTree when `recursive`. 1 when every match was dealt with; 0
// otherwise, also when nothing matched or the pattern is shorter than four
// characters or has no "/".
int DeleteByPattern(std::wstring_view pattern, bool recursive);

// Deletes the folder's contents and the folder; a folder that refuses
// (not empty, no right) is scheduled. 1 on success; 0 for a name of three
// characters or fewer, a link or anything but a folder, or a failure.
int RemoveFolderTree(std::wstring_view folder, bool recursive);

// Carries out the pending list and keeps only what still fails. The number
// of operations done.
int ProcessPendingFileOperations();

// "*" and "?" wildcard match of a whole name, as the pattern deletion uses.
bool WildcardMatch(std::wstring_view pattern, std::wstring_view name);

}  // namespace resettool
