#include "platform/filestore/data_folder_layout.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/filestore/group_folder.h"
#include "platform/filestore/root_folders.h"
#include "platform/folders/known_folders.h"

namespace platform::filestore {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::uint32_t kDataFolderMode = 03775;
constexpr std::uint32_t kMembersMode = 0755;
constexpr std::uint32_t kMemberMode = 0700;

std::optional<gid_t> PrimaryGroup(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_gid;
}

UniqueFd OpenDataFolder(const std::filesystem::path& dataFolder) {
  UniqueFd fd(::open(dataFolder.c_str(), kFolderFlags));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_uid != 0) return {};
  return fd;
}

UniqueFd MembersFolder(int dataFd) {
  return EnsureFolderAt(dataFd, folders::kMembersFolderName, WantedFolder{0, 0, kMembersMode});
}

// The files in the data folder itself that every member's client writes:
// the program history and its lock (client/requests/program_history.h).
bool IsSharedDataFile(std::string_view name) { return name == "programs.dat" || name == "programs.dat.lock"; }

}  // namespace

bool EnsureDataFolderLayout(const std::filesystem::path& dataFolder, const std::string& groupName) {
  std::error_code ec;
  std::filesystem::create_directories(dataFolder.parent_path(), ec);
  const std::optional<std::uint32_t> group = GroupIdByName(groupName);
  if (::mkdir(dataFolder.c_str(), kDataFolderMode) != 0 && errno != EEXIST) return false;
  // The top is kept where it is whoever made it: only what it holds could
  // be someone else's, and that is not entered here.
  UniqueFd data(::open(dataFolder.c_str(), kFolderFlags));
  struct stat st {};
  if (!data || ::fstat(data.Get(), &st) != 0) return false;
  if ((st.st_uid != 0 || (group && st.st_gid != *group)) &&
      ::fchown(data.Get(), 0, group ? *group : static_cast<gid_t>(-1)) != 0) {
    return false;
  }
  if ((st.st_mode & 07777) != kDataFolderMode && ::fchmod(data.Get(), kDataFolderMode) != 0) return false;
  // The shared logs are the group's whoever made their folder: it is taken
  // over with the records in it.
  const bool logs = EnsureFolderAt(data.Get(), "app-support", WantedFolder{0, group, kGroupFolderMode, true}).Valid();
  const bool members = MembersFolder(data.Get()).Valid();
  // In the sticky folder only a file's owner may replace it: the shared
  // files are the group's to write, whichever client made them.
  ShareGroupFiles(dataFolder, IsSharedDataFile);
  return logs && members;
}

bool EnsureMemberFolder(const std::filesystem::path& dataFolder, std::uint32_t uid) {
  const UniqueFd data = OpenDataFolder(dataFolder);
  if (!data) return false;
  const UniqueFd members = MembersFolder(data.Get());
  if (!members) return false;
  return EnsureFolderAt(members.Get(), std::to_string(uid), WantedFolder{uid, PrimaryGroup(uid), kMemberMode}).Valid();
}

bool IsOwnMemberFolder(const std::filesystem::path& folder, std::uint32_t uid) {
  const UniqueFd members(::open(folder.parent_path().c_str(), kFolderFlags));
  struct stat st {};
  if (!members || ::fstat(members.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  const UniqueFd own(::openat(members.Get(), folder.filename().c_str(), kFolderFlags));
  if (!own || ::fstat(own.Get(), &st) != 0 || st.st_uid != uid) return false;
  if ((st.st_mode & 077) != 0) ::fchmod(own.Get(), st.st_mode & 0700);
  return true;
}

}  // namespace platform::filestore
