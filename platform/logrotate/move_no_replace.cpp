#include "platform/logrotate/move_no_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace platform {

MoveResult MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::Moved;
  if (errno == EEXIST) return MoveResult::NameTaken;
  if (errno != EINVAL && errno != ENOSYS) return MoveResult::Failed;
  // A file system without RENAME_NOREPLACE: a hard link claims the new name
  // or fails when it is taken, and only then is the old name dropped.
  if (link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? MoveResult::NameTaken : MoveResult::Failed;
  unlink(from.c_str());
  return MoveResult::Moved;
}

}  // namespace platform
