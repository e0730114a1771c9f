// Moving a file to a new name without ever replacing what already has that
// name: the step that sets a full log aside under the first free name, even
// while another process does the same.
#pragma once

#include <filesystem>

namespace platform {

enum class MoveResult {
  Moved,      // `to` now names the file; `from` is gone
  NameTaken,  // something (a file, folder or link) has the name `to` already
  Failed,     // `from` is missing or the move is not allowed
};

// Renames `from` (a link itself, never its target) to `to` in one step. Both
// must lie on one file system.
MoveResult MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
