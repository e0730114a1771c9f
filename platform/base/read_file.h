// ReadFileToString: the whole content of a regular file, read through one
// descriptor, with a bound on the size so that a huge or endless file (a
// FIFO, /dev/zero) never makes us allocate without limit or block.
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

// nullopt when the file cannot be opened, is not a regular file (files under
// /proc report size 0 and are read to their end), or holds more than
// `maxBytes`.
inline std::optional<std::string> ReadFileToString(const std::filesystem::path& path,
                                                   std::size_t maxBytes = kDefaultReadFileLimit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return std::nullopt;
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace platform
