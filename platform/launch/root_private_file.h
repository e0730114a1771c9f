// Small secrets of root's own (the key of the parent's check, the pieces of
// the administrator access code): each in a file that only root may read or
// write, so that no member of the household can read the secret or put one
// of its own in its place.
//
// A file counts only when it is a regular file (never a link) that root owns
// and that gives the group and others no access at all; anything else in
// its place is Untrusted, and is never read or replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::launch {

enum class RootFileStatus {
  kOk,
  kMissing,
  kUntrusted,  // there, but not a regular file of root's alone, or too large
};

struct RootFileRead {
  RootFileStatus status = RootFileStatus::kMissing;
  std::string bytes;
};

// The whole file, when it is root's alone and at most `maxBytes` long.
RootFileRead ReadRootPrivateFile(const std::filesystem::path& file, std::size_t maxBytes);

// Makes the file (and its folder, 0755) with `bytes`, mode 0600, owned by
// root, unless a file of that name is there already: the new file is
// written under another name and linked into place, so that a reader never
// sees half of it and of two makers racing the first one wins. True when
// this call made the file. Only root can make one.
bool CreateRootPrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace platform::launch
