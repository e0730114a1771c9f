// A table that every user reads and each user writes only in part: a folder
// (root's, sticky, writable by all) in which each entry is a small file
// named by a user and made by that user. The sticky bit keeps anyone but the
// owner from replacing or removing an entry; readers trust an entry only when
// its owner is the user it names, so nobody can speak for another user.
// Entries are opened without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::filestore {

struct OwnedEntry {
  std::string name;
  std::uint32_t owner = 0;
  std::string content;
};

// Makes `folder` (and missing parents, root's, 0755) as root's sticky folder
// open to all (01777) when the caller is root, through descriptors without
// following a link; a folder of root's that is there is kept as it is, and
// anything else in its place (a link, a file, someone else's folder) is
// moved aside. Nothing is made when a folder above it is not root's alone
// (root_folders.h). True when the folder is a real folder owned by root
// with the sticky bit, so that its entries can be trusted.
bool EnsureOwnedEntryFolder(const std::filesystem::path& folder);

// True when `folder` is a real folder owned by root with the sticky bit set,
// or not writable by anyone but root.
bool IsOwnedEntryFolder(const std::filesystem::path& folder);

// The entry `name`: a regular file (not a link) of at most `maxBytes`.
std::optional<OwnedEntry> ReadOwnedEntry(const std::filesystem::path& folder, std::string_view name,
                                         std::size_t maxBytes = 256);

// Every readable regular entry of the folder, in no fixed order.
std::vector<OwnedEntry> ReadOwnedEntries(const std::filesystem::path& folder, std::size_t maxBytes = 256);

// Creates the entry `name` with `content` (mode 0644), never over an existing
// entry or through a link. False when it exists or cannot be written.
bool CreateOwnedEntry(const std::filesystem::path& folder, std::string_view name, std::string_view content);

}  // namespace platform::filestore
