#include "platform/filestore/file_store.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/base/read_file.h"
#include "platform/base/close_reporting.h"
#include "platform/base/unique_fd.h"

namespace platform::filestore {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

}  // namespace

bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path folder = path.parent_path();
  const std::string temporaryName = std::string(".").append(path.filename().string()).append(".XXXXXX");
  std::string pattern = (folder / temporaryName).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
  ok = CloseReporting(fd) && ok;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  SyncFolder(folder);
  return true;
}

bool ShrinkFileInPlace(const std::filesystem::path& path, std::string_view bytes) {
  const UniqueFd owned(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!owned) return false;
  const int fd = owned.Get();
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            static_cast<std::uint64_t>(st.st_size) >= bytes.size();
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
       ::fsync(fd) == 0;
  return ok;
}

bool MakeOwnFileWritable(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  bool ok = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & S_IWUSR) == 0) ok = ::fchmod(fd.Get(), (st.st_mode & 07777) | S_IWUSR) == 0;
  return ok;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
  FileRead read = ReadRegularFile(path);
  bytes = std::move(read.bytes);
  return static_cast<bool>(read);
}

bool ReadGroupRecord(const std::filesystem::path& path, std::size_t maxBytes, std::string& bytes) {
  bytes.clear();
  const std::filesystem::path folder = path.parent_path();
  const UniqueFd folderFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folderFd || ::fstat(folderFd.Get(), &st) != 0 || (st.st_mode & S_IWOTH) != 0) return false;
  const std::string name = path.filename().string();
  const UniqueFd fd(::openat(folderFd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_mode & S_IWOTH) != 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return false;
  }
  FileRead read = read_file_detail::ReadOpenFile(fd.Get(), maxBytes, Oversize::kRefuse);
  if (!read) return false;
  bytes = std::move(read.bytes);
  return true;
}

FileLock::FileLock(const std::filesystem::path& lockFile, unsigned mode) {
  UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                     static_cast<mode_t>(mode)));
  if (!fd) return;
  struct stat st {};
  const bool privateLock = (mode & 077) == 0;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (privateLock && st.st_uid != ::geteuid())) return;
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  m_fd = std::move(fd);
}

FileLock::~FileLock() = default;

bool EnsureSharedFolder(const std::filesystem::path& folder, const std::string& groupName) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) return false;
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  if (const struct group* g = ::getgrnam(groupName.c_str())) {
    if (::fchown(fd.Get(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
      // Without the group only the owner may write; the folder still serves.
    }
  }
  ::fchmod(fd.Get(), 03775);
  return true;
}

bool ReplaceFileInFolder(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                         unsigned mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) return false;
  const int dir = folderFd.Get();
  const std::string target(name);
  const std::string temp = "." + target + ".new." + std::to_string(::getpid());
  ::unlinkat(dir, temp.c_str(), 0);
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  bool ok = fd.Valid();
  if (ok) {
    ::fchmod(fd.Get(), mode);
    std::size_t put = 0;
    while (ok && put < bytes.size()) {
      const ssize_t n = ::write(fd.Get(), bytes.data() + put, bytes.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else put += static_cast<std::size_t>(n);
    }
    ok = CloseReporting(fd) && ok;
    ok = ok && ::renameat(dir, temp.c_str(), dir, target.c_str()) == 0;
    if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  }
  return ok;
}

}  // namespace platform::filestore
