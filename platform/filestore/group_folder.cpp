#include "platform/filestore/group_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/base/folder_listing.h"
#include "platform/base/unique_fd.h"

namespace platform::filestore {
namespace {

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

UniqueFd OpenFolder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool Passing(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN || error == EINTR;
}

enum class Given { kUnchanged, kChanged, kFailed };

// Gives the open regular file `fd` (as `st` found it) the group `gid` and
// mode 0660, and with kRoot root as its owner (root only).
Given GiveToGroup(int fd, const struct stat& st, gid_t gid, FileOwner owner) {
  const bool takeOwner = owner == FileOwner::kRoot && ::geteuid() == 0 && st.st_uid != 0;
  bool changed = false;
  if (takeOwner || st.st_gid != gid) {
    if (::fchown(fd, takeOwner ? 0 : static_cast<uid_t>(-1), gid) != 0) return Given::kFailed;
    changed = true;
  }
  if ((st.st_mode & 07777) != kGroupFileMode) {
    if (::fchmod(fd, kGroupFileMode) != 0) return Given::kFailed;
    changed = true;
  }
  return changed ? Given::kChanged : Given::kUnchanged;
}

}  // namespace

std::optional<std::uint32_t> GroupIdByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

bool EnsureGroupFolder(const std::filesystem::path& folder, const std::string& groupName) {
  UniqueFd fd = OpenFolder(folder);
  if (!fd && errno == ENOENT) {
    if (::mkdir(folder.c_str(), kGroupFolderMode) == 0 || errno == EEXIST) fd = OpenFolder(folder);
  }
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::optional<std::uint32_t> group = GroupIdByName(groupName);
  const uid_t me = ::geteuid();
  if (me == 0) {
    // Whichever member's program made the folder, the install's owner takes
    // it back: a member who owns it could close it to the others.
    if (st.st_uid != 0 || (group && st.st_gid != *group)) {
      (void)::fchown(fd.Get(), 0, group ? *group : static_cast<gid_t>(-1));
    }
    (void)::fchmod(fd.Get(), kGroupFolderMode);
  } else if (st.st_uid == me) {
    if (group && st.st_gid != *group) (void)::fchown(fd.Get(), static_cast<uid_t>(-1), *group);
    if ((st.st_mode & 07777) != kGroupFolderMode) (void)::fchmod(fd.Get(), kGroupFolderMode);
  }
  return true;
}

std::size_t ShareGroupFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& match,
                            FileOwner owner) {
  UniqueFd dir = OpenFolder(folder);
  if (!dir) return 0;
  struct stat folderStat {};
  if (::fstat(dir.Get(), &folderStat) != 0) return 0;
  FolderListing listing(dir.Get());
  if (!listing) return 0;
  const uid_t me = ::geteuid();
  std::size_t changed = 0;
  while (const dirent* item = listing.Next()) {
    const std::string_view name(item->d_name);
    if (!ValidName(name) || !match(name)) continue;
    UniqueFd file(::openat(dir.Get(), item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // A file with a second name may be anyone's file linked in by a member
    // of the group: it is never given to the group.
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (me != 0 && st.st_uid != me) continue;
    if (GiveToGroup(file.Get(), st, folderStat.st_gid, owner) == Given::kChanged) ++changed;
  }
  return changed;
}

bool EnsureGroupFile(const std::filesystem::path& folder, std::string_view name) {
  if (!ValidName(name)) return false;
  const UniqueFd dir = OpenFolder(folder);
  struct stat folderStat {};
  if (!dir || ::fstat(dir.Get(), &folderStat) != 0) return false;
  const std::string file(name);
  // O_NONBLOCK: a FIFO in the file's place is opened without a wait, and
  // refused below.
  const UniqueFd fd(::openat(dir.Get(), file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                             kGroupFileMode));
  struct stat st {};
  // A second name may lead to any file (a root-only one among them) that
  // someone linked into the folder: never taken.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return GiveToGroup(fd.Get(), st, folderStat.st_gid, FileOwner::kRoot) != Given::kFailed;
}

namespace {

// Opens the file `name` of `folder` for appending as AppendToGroupFile says;
// kWritten with `fd` open and `st` what it is, else why not.
AppendResult OpenForAppend(const std::filesystem::path& folder, std::string_view name, UniqueFd& fd,
                           struct stat& st) {
  if (!ValidName(name)) return AppendResult::kFailed;
  const UniqueFd dir = OpenFolder(folder);
  if (!dir) {
    if (errno == ENOENT) return AppendResult::kNoFolder;
    return Passing(errno) ? AppendResult::kTryAgain : AppendResult::kFailed;
  }
  struct stat folderStat {};
  if (::fstat(dir.Get(), &folderStat) != 0) return AppendResult::kFailed;
  const bool groupFolder = (folderStat.st_mode & S_ISGID) != 0;
  const std::string file(name);
  // O_NONBLOCK: a FIFO in the file's place fails the open (no reader) or is
  // refused below, instead of holding the writer.
  fd.Reset(::openat(dir.Get(), file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    groupFolder ? kGroupFileMode : 0600));
  if (!fd) return Passing(errno) ? AppendResult::kTryAgain : AppendResult::kFailed;
  // A second name may lead to any file of the writer's (a root-only one, for
  // a root writer) that a member linked into the folder.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return AppendResult::kFailed;
  if (st.st_uid == ::geteuid()) {
    bool shared = groupFolder && st.st_gid == folderStat.st_gid;
    if (groupFolder && !shared) {
      shared = ::fchown(fd.Get(), static_cast<uid_t>(-1), folderStat.st_gid) == 0;
    }
    const unsigned mode = shared ? kGroupFileMode : 0600;
    if ((st.st_mode & 07777) != mode) (void)::fchmod(fd.Get(), mode);
  }
  return AppendResult::kWritten;
}

AppendResult AppendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && Passing(errno) ? AppendResult::kTryAgain : AppendResult::kFailed;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return AppendResult::kWritten;
}

}  // namespace

AppendResult AppendToGroupFile(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                               std::uint64_t maxFileBytes) {
  UniqueFd fd;
  struct stat st {};
  const AppendResult opened = OpenForAppend(folder, name, fd, st);
  if (opened != AppendResult::kWritten) return opened;
  if (static_cast<std::uint64_t>(st.st_size) >= maxFileBytes) return AppendResult::kFull;
  return AppendBytes(fd.Get(), bytes);
}

AppendResult AppendToGroupFile(const std::filesystem::path& folder, std::string_view name,
                               const std::vector<std::string>& pieces, std::uint64_t maxFileBytes,
                               std::size_t& written) {
  GroupFileAppender once;
  return once.Append(folder, name, pieces, maxFileBytes, written);
}

bool GroupFileAppender::StillHeld(const std::filesystem::path& path, std::uint64_t& size) const {
  if (!m_fd || path != m_path) return false;
  struct stat st {};
  // The path's own entry, not where a link in its place would lead; a file
  // with a second name is opened again, and refused there.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_dev) != m_dev || static_cast<std::uint64_t>(st.st_ino) != m_ino ||
      !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void GroupFileAppender::Close() {
  m_fd.Reset();
  m_path.clear();
}

AppendResult GroupFileAppender::Append(const std::filesystem::path& folder, std::string_view name,
                                       const std::vector<std::string>& pieces, std::uint64_t maxFileBytes,
                                       std::size_t& written) {
  written = 0;
  const std::filesystem::path path = folder / std::string(name);
  std::uint64_t size = 0;
  if (!StillHeld(path, size)) {
    Close();
    struct stat st {};
    const AppendResult opened = OpenForAppend(folder, name, m_fd, st);
    if (opened != AppendResult::kWritten) {
      Close();
      return opened;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    m_path = path;
    m_dev = static_cast<std::uint64_t>(st.st_dev);
    m_ino = static_cast<std::uint64_t>(st.st_ino);
  }
  // Each piece goes in when the file, with the pieces before it, is still
  // below the bound, as it would alone; the ones taken in one write.
  std::string bytes;
  std::size_t taken = 0;
  while (taken < pieces.size() && size + bytes.size() < maxFileBytes) bytes += pieces[taken++];
  if (!bytes.empty()) {
    const AppendResult result = AppendBytes(m_fd.Get(), bytes);
    if (result != AppendResult::kWritten) {
      Close();
      return result;
    }
  }
  written = taken;
  return taken == pieces.size() ? AppendResult::kWritten : AppendResult::kFull;
}

}  // namespace platform::filestore
