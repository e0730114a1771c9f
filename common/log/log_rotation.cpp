#include "common/log/log_rotation.h"

#include <string>

#include "platform/logrotate/move_no_replace.h"

namespace common::log {

std::filesystem::path RotatedName(const std::filesystem::path& path, int number) {
  std::filesystem::path name = path;
  name += "old" + std::to_string(number);
  return name;
}

Rotation RotateLogFile(const std::filesystem::path& path) {
  for (int number = 0; number < kRotationNames; ++number) {
    std::filesystem::path name = RotatedName(path, number);
    switch (platform::MoveFileNoReplace(path, name)) {
      case platform::MoveResult::Moved:
        return {Rotation::Outcome::Moved, std::move(name)};
      case platform::MoveResult::NameTaken:
        continue;
      case platform::MoveResult::Failed:
        return {Rotation::Outcome::Failed, {}};
    }
  }
  return {Rotation::Outcome::NamesExhausted, {}};
}

}  // namespace common::log
