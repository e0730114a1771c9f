// A folder that the members of one group share and nobody else enters, and
// the files in it that every member appends to: the suite's log folder,
// where each member's client adds its member's records to one file a day.
//
// The folder is the group's (its files inherit the group through the setgid
// bit), closed to others (02770) and not sticky, so that any member may
// remove an old file whoever made it. Its files are 0660. Every step works
// on descriptors opened without following links, so a link or a FIFO that
// someone put in a name is never written through or waited on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::filestore {

inline constexpr unsigned kGroupFolderMode = 02770;
inline constexpr unsigned kGroupFileMode = 0660;

// The id of the group `name`; nothing when there is no such group.
std::optional<std::uint32_t> GroupIdByName(const std::string& name);

// Makes `folder` (its parent must exist) as a group folder of `groupName`
// when it is missing, and puts an existing one right as far as the caller
// may: root takes it over (owner root, the group, the mode), its owner
// gives it the group (when a member of it) and the mode. Without such a
// group the folder keeps its group. True when `folder` is a real folder
// (not a link).
bool EnsureGroupFolder(const std::filesystem::path& folder, const std::string& groupName);

// Who owns a file that is given to the group.
enum class FileOwner {
  kKeep,  // whoever made it
  kRoot,  // root (when the caller is root): no member's program owns it
};

// Gives every regular file of `folder` whose name `match` accepts the
// folder's group and mode 0660 (with kRoot, root as its owner too), as far
// as the caller may (root: every one; others: their own). Links, files with
// more than one name and other kinds of file are left alone. How many files
// were changed.
std::size_t ShareGroupFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& match,
                            FileOwner owner = FileOwner::kKeep);

// Root's part for one file that the group's programs append to: the file
// `name` of the group folder `folder`, made when missing, else put right:
// root's, the folder's group, 0660, so that no member's program owns it
// (and could close it to the others). A link, a file with more than one
// name or anything but a regular file in its place is left alone, and so
// is a folder that is missing or a link: false then.
bool EnsureGroupFile(const std::filesystem::path& folder, std::string_view name);

enum class AppendResult {
  kWritten,
  kTryAgain,  // a passing shortage (descriptors, memory): a later try may work
  kFull,      // the file has reached `maxFileBytes`
  kNoFolder,  // `folder` is missing
  kFailed,    // refused for good: no permission, not a folder, not a plain file
};

// Appends `bytes` with one write to the file `name` of `folder`. The file is
// made when missing: for the folder's group (0660) when the folder is a
// group folder, else for its owner alone (0600); a file this process owns
// is given that mode, so one that others could read is closed. A file of
// `maxFileBytes` or more, or with more than one name, is not appended to.
AppendResult AppendToGroupFile(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                               std::uint64_t maxFileBytes);
// The same for several pieces (lines) in one open and one write: each piece
// is taken, in order, while the file with the pieces before it is below
// `maxFileBytes`, as it would be alone; kFull when some were not. How many
// went in, into `written` (none unless the write succeeded).
AppendResult AppendToGroupFile(const std::filesystem::path& folder, std::string_view name,
                               const std::vector<std::string>& pieces, std::uint64_t maxFileBytes,
                               std::size_t& written);

// Appends as AppendToGroupFile does, to one file after another, keeping the
// last one open between appends: an append looks the file's path up
// without following a last link and opens it again (with every check of
// AppendToGroupFile) unless the path still leads to the very file held, as
// its only name. A file removed, renamed, replaced or linked to since is so
// never written through the old descriptor, and what the path names now is
// opened as any other. One thread at a time.
class GroupFileAppender {
 public:
  AppendResult Append(const std::filesystem::path& folder, std::string_view name,
                      const std::vector<std::string>& pieces, std::uint64_t maxFileBytes, std::size_t& written);
  // Lets the file go.
  void Close();

 private:
  // True when the file held is still the path's; its size into `size`.
  bool StillHeld(const std::filesystem::path& path, std::uint64_t& size) const;

  UniqueFd m_fd;
  std::filesystem::path m_path;
  std::uint64_t m_dev = 0;
  std::uint64_t m_ino = 0;
};

}  // namespace platform::filestore
