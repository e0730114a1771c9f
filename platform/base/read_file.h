// Reading a whole file with a bound on its size, so that a huge or endless
// file (a FIFO, /dev/zero, a sparse file of gigabytes) never makes us
// allocate without limit or block.
//
// ReadRegularFile is the reader for files that someone else may have put in
// place (a shared data folder, a log folder a member can write): a symbolic
// link in the file's place is refused rather than followed, only a regular
// file is read, and the open never waits (a FIFO is seen for what it is).
// ReadFileToString is the same for the system's own files, whose last
// component may be a link (/etc/os-release) and which may claim size 0
// (/proc).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform {

inline constexpr std::size_t kDefaultReadFileLimit = 64u << 20;

enum class ReadFileStatus {
  kOk,
  kMissing,     // no such file (or folder on its way)
  kNotRegular,  // a link, FIFO, device, socket or folder in the file's place
  kTooLarge,    // more than the bound (and the caller asked for all or nothing)
  kUnreadable,  // no permission, or a read error
};

// What to do with a file larger than the bound.
enum class Oversize {
  kRefuse,    // kTooLarge, no bytes
  kKeepHead,  // kOk with the first `maxBytes` bytes; `truncated` says so
};

struct FileRead {
  ReadFileStatus status = ReadFileStatus::kMissing;
  std::string bytes;
  bool truncated = false;
  explicit operator bool() const { return status == ReadFileStatus::kOk; }
};

namespace read_file_detail {

inline ReadFileStatus OpenFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ReadFileStatus::kMissing;
    case ELOOP:   // O_NOFOLLOW met a link
    case ENXIO:   // a socket or a device without a driver
    case EISDIR:
      return ReadFileStatus::kNotRegular;
    default:
      return ReadFileStatus::kUnreadable;
  }
}

inline FileRead ReadOpenFile(int fd, std::size_t maxBytes, Oversize oversize) {
  FileRead result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.status = ReadFileStatus::kUnreadable;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.status = ReadFileStatus::kNotRegular;
    return result;
  }
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size > maxBytes && oversize == Oversize::kRefuse) {
    result.status = ReadFileStatus::kTooLarge;
    return result;
  }
  result.bytes.reserve(static_cast<std::size_t>(size < maxBytes ? size : maxBytes));
  char buffer[16384];
  for (;;) {
    const std::size_t room = maxBytes - result.bytes.size();
    // One byte past the bound tells a file that grew beyond it.
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.bytes.clear();
      result.status = ReadFileStatus::kUnreadable;
      return result;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      if (oversize == Oversize::kRefuse) {
        result.bytes.clear();
        result.status = ReadFileStatus::kTooLarge;
        return result;
      }
      result.bytes.append(buffer, room);
      result.truncated = true;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  result.status = ReadFileStatus::kOk;
  return result;
}

inline FileRead Read(const std::filesystem::path& path, std::size_t maxBytes, Oversize oversize, bool followLink) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    FileRead result;
    result.status = OpenFailure(errno);
    return result;
  }
  return ReadOpenFile(fd.Get(), maxBytes, oversize);
}

}  // namespace read_file_detail

// The content of the regular file at `path`, never through a link in its
// place, at most `maxBytes` of it.
inline FileRead ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes = kDefaultReadFileLimit,
                                Oversize oversize = Oversize::kRefuse) {
  return read_file_detail::Read(path, maxBytes, oversize, false);
}

// nullopt when the file cannot be opened, is not a regular file (files under
// /proc report size 0 and are read to their end), or holds more than
// `maxBytes`. A link in the file's place is followed.
inline std::optional<std::string> ReadFileToString(const std::filesystem::path& path,
                                                   std::size_t maxBytes = kDefaultReadFileLimit) {
  FileRead read = read_file_detail::Read(path, maxBytes, Oversize::kRefuse, true);
  if (!read) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace platform
