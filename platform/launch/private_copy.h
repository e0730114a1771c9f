// Copies of files that only root can touch: a file taken from a place that a
// user controls is copied into a fresh folder of root's before it is checked
// and used, so that nothing the user does afterwards changes what was
// checked.
#pragma once

#include <filesystem>

#include "platform/base/unique_fd.h"

namespace platform::launch {

// Makes a new folder with a unique name under `parent` (made with its
// missing parents), mode 0700, owned by this process's user. Empty on
// failure.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent);

// Opens the regular file `file` for reading, without following a link in
// its last component and without waiting (a FIFO or a device is refused,
// never read). An invalid descriptor when it is missing, not a regular file
// or cannot be opened.
platform::UniqueFd OpenRegularFile(const std::filesystem::path& file);

// Copies what `source` holds, from its current offset to its end, into the
// new file `destination`, which must not exist (made with mode 0700). False,
// with no destination left behind, when reading or writing fails.
bool CopyToNewFile(int source, const std::filesystem::path& destination);

// Removes a file without following a link in its last component (a link is
// removed, not its target). False when nothing was removed.
bool RemoveFile(const std::filesystem::path& file);

}  // namespace platform::launch
