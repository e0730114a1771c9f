#include "common/log/log_rotation.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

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

std::vector<std::filesystem::path> PruneRotatedLogs(const std::filesystem::path& path, std::size_t keep) {
  const std::string prefix = path.filename().string() + "old";
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    std::error_code statError;
    if (!std::filesystem::is_regular_file(it->symlink_status(statError))) continue;
    const auto written = std::filesystem::last_write_time(it->path(), statError);
    if (!statError) copies.emplace_back(written, it->path());
  }
  std::vector<std::filesystem::path> removed;
  if (copies.size() <= keep) return removed;
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    std::error_code removeError;
    if (std::filesystem::remove(copies[i].second, removeError)) removed.push_back(copies[i].second);
  }
  return removed;
}

}  // namespace common::log
