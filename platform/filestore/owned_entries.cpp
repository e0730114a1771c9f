#include "platform/filestore/owned_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/folder_listing.h"
#include "platform/base/unique_fd.h"
#include "platform/filestore/root_folders.h"

namespace platform::filestore {
namespace {

bool ValidEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<OwnedEntry> ReadAt(int folderFd, std::string_view name, std::size_t maxBytes) {
  if (!ValidEntryName(name)) return std::nullopt;
  const std::string file(name);
  UniqueFd fd(::openat(folderFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return std::nullopt;
  OwnedEntry entry{file, static_cast<std::uint32_t>(st.st_uid), {}};
  entry.content.resize(maxBytes + 1);
  std::size_t got = 0;
  while (got < entry.content.size()) {
    const ssize_t n = ::read(fd.Get(), entry.content.data() + got, entry.content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return std::nullopt;
  entry.content.resize(got);
  return entry;
}

UniqueFd OpenEntryFolder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool IsOwnedEntryFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || (st.st_mode & S_ISVTX) != 0;
}

bool EnsureOwnedEntryFolder(const std::filesystem::path& folder) {
  if (::geteuid() == 0) {
    const UniqueFd parent = OpenRootsFolder(folder.parent_path(), true);
    if (!parent) return false;
    WantedFolder wanted;
    wanted.mode = 01777;
    wanted.keepRootsFolder = true;
    if (!EnsureFolderAt(parent.Get(), folder.filename().string(), wanted)) return false;
  }
  return IsOwnedEntryFolder(folder);
}

std::optional<OwnedEntry> ReadOwnedEntry(const std::filesystem::path& folder, std::string_view name,
                                         std::size_t maxBytes) {
  const UniqueFd dir = OpenEntryFolder(folder);
  if (!dir) return std::nullopt;
  return ReadAt(dir.Get(), name, maxBytes);
}

std::vector<OwnedEntry> ReadOwnedEntries(const std::filesystem::path& folder, std::size_t maxBytes) {
  std::vector<OwnedEntry> entries;
  UniqueFd dir = OpenEntryFolder(folder);
  if (!dir) return entries;
  FolderListing listing(dir.Get());
  if (!listing) return entries;
  while (const dirent* item = listing.Next()) {
    if (auto entry = ReadAt(dir.Get(), item->d_name, maxBytes)) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool CreateOwnedEntry(const std::filesystem::path& folder, std::string_view name, std::string_view content) {
  if (!ValidEntryName(name)) return false;
  const UniqueFd dir = OpenEntryFolder(folder);
  if (!dir) return false;
  const std::string file(name);
  UniqueFd fd(::openat(dir.Get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  ::fchmod(fd.Get(), 0644);
  std::size_t put = 0;
  while (put < content.size()) {
    const ssize_t n = ::write(fd.Get(), content.data() + put, content.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dir.Get(), file.c_str(), 0);
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform::filestore
