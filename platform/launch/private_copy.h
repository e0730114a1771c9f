// Copies of files that only root can touch: a file taken from a place that a
// user controls is copied into a folder that only root can change before it
// is checked and used, so that nothing the user does afterwards changes what
// was checked. Everything inside that folder is done through descriptors,
// without following a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::launch {

// Opens `folder` as a folder that only this process's user can change: made
// (mode 0700) when missing, missing folders above it made 0755. It must be
// a folder (not a link) owned by this process's user, and is narrowed to
// mode 0700 when it is wider; every folder above it must be owned by root
// or by this process's user and writable by nobody else, unless it is
// sticky (as /tmp is), so that nobody else can rename or replace anything
// on the way to it. An invalid descriptor when any of that does not hold.
platform::UniqueFd OpenPrivateFolder(const std::filesystem::path& folder);

// Makes a new folder inside `parentFd`, mode 0700, named `prefix` followed
// by six random letters and digits. Its name; empty on failure.
std::string MakeUniqueFolderAt(int parentFd, std::string_view prefix);

// Opens the folder `name` inside `parentFd` without following a link.
platform::UniqueFd OpenFolderAt(int parentFd, const std::string& name);

// The names of the folders inside `parentFd` whose names begin with
// `prefix` and that this process's user owns; links and anything else are
// left out.
std::vector<std::string> OwnFoldersAt(int parentFd, std::string_view prefix);

// Removes the folder `name` inside `parentFd` with everything in it. No link
// is followed (a link inside is removed, not what it names), so nothing
// outside the folder is touched. False when something stayed.
bool RemoveTreeAt(int parentFd, const std::string& name);

// Opens the regular file `file` for reading, without following a link in
// its last component and without waiting (a FIFO or a device is refused,
// never read). An invalid descriptor when it is missing, not a regular file
// or cannot be opened.
platform::UniqueFd OpenRegularFile(const std::filesystem::path& file);

// Copies what `source` holds, from its current offset to its end, into the
// new file `name` inside the folder `dirFd`, which must not exist (made with
// mode 0700, no link followed). False, with nothing left behind, when
// reading or writing fails.
bool CopyToNewFileAt(int source, int dirFd, const std::string& name);

// Writes `bytes` as the file `name` inside the folder `dirFd` (mode 0600),
// in place of what is there: written under another name and renamed into
// place, no link followed, so that a reader sees the old file or the new
// one whole. False, with the old file left, on failure.
bool ReplaceFileAt(int dirFd, const std::string& name, std::string_view bytes);

// At most `maxBytes` bytes of the regular file `name` inside `dirFd` (never
// through a link); empty when it is missing or cannot be read.
std::string ReadFileAt(int dirFd, const std::string& name, std::size_t maxBytes);

// Removes the file `name` inside `dirFd` (a link is removed, not followed).
void RemoveFileAt(int dirFd, const std::string& name);

}  // namespace platform::launch
