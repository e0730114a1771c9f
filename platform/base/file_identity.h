// FileIdentity: which file a descriptor refers to (its device and inode),
// so that a holder can tell whether the number still refers to its own file
// after code it does not control may have closed it and got the number
// again for another.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file open at `fd`; nullopt when nothing is open there.
inline std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace platform
