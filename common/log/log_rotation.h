// Setting a full diagnostic log aside under the first free name "<path>old<n>"
// (n = 0 to 4999), so that its writer can start an empty file at `path`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace common::log {

inline constexpr int kRotationNames = 5000;

// "<path>old<number>".
std::filesystem::path RotatedName(const std::filesystem::path& path, int number);

struct Rotation {
  enum class Outcome {
    Moved,           // the log now lies at `name`
    NamesExhausted,  // every rotated name is taken; the log was left in place
    Failed,          // the log could not be moved (missing, not permitted)
  };
  Outcome outcome = Outcome::Failed;
  std::filesystem::path name;
};

// Moves the file at `path` to the first free rotated name. The file is
// moved, not copied: a writer in another process that still has it open
// keeps writing into the set-aside file, so none of its lines is lost, and a
// name that another process takes at the same moment is never overwritten.
Rotation RotateLogFile(const std::filesystem::path& path);

// Keeps the `keep` most recently written set-aside copies of the log at
// `path` and removes the others (anything at a rotated name that is not a
// plain file is left alone). The names removed, oldest first.
std::vector<std::filesystem::path> PruneRotatedLogs(const std::filesystem::path& path, std::size_t keep);

}  // namespace common::log
