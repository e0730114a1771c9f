#include "platform/folders/log_folder.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/filestore/group_folder.h"
#include "platform/folders/known_folders.h"

namespace platform::folders {

std::filesystem::path SharedLogFolder() { return CommonAppData() / "Brackwater" / "app-support"; }

bool IsUsageLogFileName(std::string_view name) {
  // A "*" here stands for any one character.
  static constexpr std::string_view kPattern = "bkw-**-**-****.log";
  if (name.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (kPattern[i] != '*' && kPattern[i] != name[i]) return false;
  }
  return true;
}

std::string UsageLogFileName(int day, int month, int year) {
  char name[64];
  std::snprintf(name, sizeof name, "bkw-%02d-%02d-%04d.log", day, month, year);
  return name;
}

bool PrepareSharedLogFolder(std::int64_t now) {
  const std::filesystem::path folder = SharedLogFolder();
  struct stat st {};
  if (::lstat(folder.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!filestore::EnsureGroupFolder(folder, kSuiteGroup)) return false;
  // A day's log that a client made while the core had not (before its
  // start, or at a midnight of the client's clock) becomes root's too.
  filestore::ShareGroupFiles(folder, IsUsageLogFileName, filestore::FileOwner::kRoot);
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm day {};
  if (::localtime_r(&t, &day) == nullptr) return false;
  return filestore::EnsureGroupFile(folder, UsageLogFileName(day.tm_mday, day.tm_mon, day.tm_year));
}

std::filesystem::path UserLogFolder(std::uint32_t uid) { return UserStateFolder(uid) / "app-support"; }

LogLocation LogFileLocation(std::string_view fileName) {
  LogLocation location;
  location.uid = CurrentUid();
  // Root's programs keep the shared place even while it is missing: they
  // own it, and a root log must never land in some user's folder. A user's
  // log tells what she did, so it is hers alone, even where her client
  // could add it to the shared folder.
  if (location.uid == 0) {
    location.file = SharedLogFolder() / std::string(fileName);
    return location;
  }
  location.file = UserLogFolder(location.uid) / std::string(fileName);
  location.privateFolder = true;
  return location;
}

}  // namespace platform::folders
