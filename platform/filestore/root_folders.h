// Folders of root's making, reached and made through descriptors without
// following a link. Whatever else is found in the place of such a folder (a
// link, a file, a folder of someone else's making) is moved aside, never
// entered; nothing is made below a folder that anyone but root could change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform::filestore {

struct WantedFolder {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> gid;  // unset: the folder keeps its group
  std::uint32_t mode = 0;
  // A folder of anyone's is taken over, with what it holds; otherwise only
  // one of root's or of `uid`'s is.
  bool anyOwner = false;
  // A folder of root's that is there already keeps its group and mode.
  bool keepRootsFolder = false;
};

// Moves `name` out of root's way in the folder, where only root renames:
// under a new name starting with ".aside-", never over anything.
bool MoveAside(int folderFd, const std::string& name);

// The folder `name` in `parentFd`, made when missing. A folder there that is
// not to be taken over (see WantedFolder), or anything else in its place, is
// moved aside and the folder made anew; then it gets its owner, group and
// mode through its own descriptor (what it holds is never entered). Invalid
// when it cannot be had.
UniqueFd EnsureFolderAt(int parentFd, const std::string& name, const WantedFolder& wanted);

// The absolute folder `folder`, opened one step at a time from "/" without
// following a link; with `make` (root only), a missing step is made root's,
// 0755. Every step must be a folder of root's that nobody else may write to
// but under the sticky bit (so nobody else can put or swap a folder of
// their own in the way). Invalid when it is not so or cannot be reached.
UniqueFd OpenRootsFolder(const std::filesystem::path& folder, bool make);

}  // namespace platform::filestore
