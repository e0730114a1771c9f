#include "platform/launch/private_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/base/folder_listing.h"

namespace platform::launch {

namespace {

namespace fs = std::filesystem;

// Deeper than any folder the suite makes; a deeper tree is not followed.
constexpr int kMaxDepth = 64;

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

platform::UniqueFd OpenDirAt(int parentFd, const char* name) {
  return platform::UniqueFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder on the way to a private one: nobody but root or this process's
// user may rename or replace what it holds.
bool IsSafeAncestor(const struct stat& facts, uid_t self) {
  if (!S_ISDIR(facts.st_mode)) return false;
  if (facts.st_uid != 0 && facts.st_uid != self) return false;
  return (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (facts.st_mode & S_ISVTX) != 0;
}

// The names in the folder (without "." and ".."); false when it cannot be
// listed.
bool ListFolder(int dirFd, std::vector<std::string>& names) {
  FolderListing dir(dirFd);
  if (!dir) return false;
  while (const dirent* entry = dir.Next()) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return true;
}

bool RemoveTreeAtDepth(int parentFd, const std::string& name, int depth) {
  platform::UniqueFd dir = OpenDirAt(parentFd, name.c_str());
  if (!dir) {
    if (errno == ENOENT) return true;
    // A link or a file where a folder was: the name goes, not what it names.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(parentFd, name.c_str(), 0) == 0;
    return false;
  }
  if (depth >= kMaxDepth) return false;
  std::vector<std::string> names;
  bool good = ListFolder(dir.Get(), names);
  for (const std::string& entry : names) {
    struct stat facts {};
    if (::fstatat(dir.Get(), entry.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) good = false;
      continue;
    }
    if (S_ISDIR(facts.st_mode)) {
      good = RemoveTreeAtDepth(dir.Get(), entry, depth + 1) && good;
    } else if (::unlinkat(dir.Get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      good = false;
    }
  }
  dir.Reset();
  return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && good;
}

}  // namespace

platform::UniqueFd OpenPrivateFolder(const fs::path& folder) {
  if (!folder.is_absolute()) return {};
  std::vector<std::string> parts;
  for (const fs::path& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return {};
    parts.push_back(name);
  }
  if (parts.empty()) return {};
  const uid_t self = ::geteuid();
  platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat facts {};
  if (!dir || ::fstat(dir.Get(), &facts) != 0 || !IsSafeAncestor(facts, self)) return {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const char* name = parts[i].c_str();
    platform::UniqueFd next = OpenDirAt(dir.Get(), name);
    if (!next && errno == ENOENT) {
      if (::mkdirat(dir.Get(), name, last ? 0700 : 0755) != 0 && errno != EEXIST) return {};
      next = OpenDirAt(dir.Get(), name);
    }
    if (!next || ::fstat(next.Get(), &facts) != 0) return {};
    if (!last) {
      if (!IsSafeAncestor(facts, self)) return {};
    } else {
      if (!S_ISDIR(facts.st_mode) || facts.st_uid != self) return {};
      if ((facts.st_mode & 07077) != 0 && ::fchmod(next.Get(), 0700) != 0) return {};
    }
    dir = std::move(next);
  }
  return dir;
}

std::string MakeUniqueFolderAt(int parentFd, std::string_view prefix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    if (::mkdirat(parentFd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

platform::UniqueFd OpenFolderAt(int parentFd, const std::string& name) { return OpenDirAt(parentFd, name.c_str()); }

std::vector<std::string> OwnFoldersAt(int parentFd, std::string_view prefix) {
  std::vector<std::string> names;
  std::vector<std::string> own;
  if (!ListFolder(parentFd, names)) return own;
  const uid_t self = ::geteuid();
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat facts {};
    if (::fstatat(parentFd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(facts.st_mode) && facts.st_uid == self) own.push_back(name);
  }
  return own;
}

bool RemoveTreeAt(int parentFd, const std::string& name) { return RemoveTreeAtDepth(parentFd, name, 0); }

platform::UniqueFd OpenRegularFile(const fs::path& file) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!in) return in;
  struct stat facts {};
  if (::fstat(in.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return platform::UniqueFd();
  return in;
}

bool CopyToNewFileAt(int source, int dirFd, const std::string& name) {
  platform::UniqueFd out(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0700));
  if (!out) return false;
  char buffer[64 * 1024];
  bool good = true;
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      good = false;
      break;
    }
    if (!WriteAll(out.Get(), buffer, got)) {
      good = false;
      break;
    }
  }
  if (good && ::fsync(out.Get()) != 0) good = false;
  if (!good) ::unlinkat(dirFd, name.c_str(), 0);
  return good;
}

bool ReplaceFileAt(int dirFd, const std::string& name, std::string_view bytes) {
  const std::string temporary = "." + name + ".new";
  ::unlinkat(dirFd, temporary.c_str(), 0);
  platform::UniqueFd out(
      ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!out) return false;
  const bool good = WriteAll(out.Get(), bytes.data(), static_cast<ssize_t>(bytes.size())) && ::fsync(out.Get()) == 0;
  out.Reset();
  if (!good || ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

std::string ReadFileAt(int dirFd, const std::string& name, std::size_t maxBytes) {
  const platform::UniqueFd in(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  struct stat facts {};
  if (!in || ::fstat(in.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return {};
  std::string bytes(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    const ssize_t n = ::read(in.Get(), bytes.data() + got, maxBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void RemoveFileAt(int dirFd, const std::string& name) { ::unlinkat(dirFd, name.c_str(), 0); }

}  // namespace platform::launch
