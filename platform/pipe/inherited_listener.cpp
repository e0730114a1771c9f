#include "platform/pipe/inherited_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_name.h"
#include "platform/process/sid.h"

namespace platform::pipe {
namespace {

// The variable is the hand-over itself: the program and the libraries it
// loads (each with its own copy of this code) all see the one environment.
std::mutex g_lock;

int IntOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

// The path a Unix socket is bound at; empty when it is not bound to one.
std::string BoundPath(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX ||
      size <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
    return {};
  }
  return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

// The descriptor the variable names when it is a bound Unix stream socket
// that nobody listens on; -1 otherwise.
int NamedSocket(std::string* path) {
  const char* text = std::getenv(kListenerFdVariable);
  if (text == nullptr) return -1;
  const std::string_view digits(text);
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || IntOption(fd, SO_DOMAIN) != AF_UNIX ||
      IntOption(fd, SO_TYPE) != SOCK_STREAM || IntOption(fd, SO_ACCEPTCONN) != 0) {
    return -1;
  }
  *path = BoundPath(fd);
  return path->empty() ? -1 : fd;
}

}  // namespace

int TakeInheritedListener() {
  std::lock_guard guard(g_lock);
  const char* text = std::getenv(kListenerFdVariable);
  if (text == nullptr) return -1;
  std::string path;
  const int fd = NamedSocket(&path);
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Not what the launcher hands over: nothing is taken, and a descriptor
    // that is a socket after all is closed with the others.
    ::unsetenv(kListenerFdVariable);
    return -1;
  }
  return fd;
}

UniqueFd ClaimInheritedListener(const std::filesystem::path& socketPath) {
  std::lock_guard guard(g_lock);
  std::string path;
  const int fd = NamedSocket(&path);
  if (fd < 0 || path != socketPath.native()) return UniqueFd();
  ::unsetenv(kListenerFdVariable);
  return UniqueFd(fd);
}

bool GiveSocketToUser(const std::filesystem::path& socketPath, std::uint32_t uid) {
  UniqueFd folder(::open(socketPath.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder || ::fstat(folder.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  const std::string name = socketPath.filename().string();
  if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return ::fchownat(folder.Get(), name.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd BindListenerSocket(std::uint32_t uid, std::uint64_t* inode) {
  if (::geteuid() != 0) return UniqueFd();
  PipeAddress address;
  const std::wstring name =
      std::wstring(kListenerPipePrefix) + process::SidToString(process::UserSid(uid));
  if (ResolvePipeName(name, address) != PipeResult::Ok || !address.perUser) return UniqueFd();
  if (!folders::EnsurePrivateFolder(address.folder, 0) || ::chmod(address.folder.c_str(), 0711) != 0) {
    return UniqueFd();
  }
  // Root's folder: whatever is there was put there by root, for an earlier
  // client of the user.
  if (::unlink(address.socketPath.c_str()) != 0 && errno != ENOENT) return UniqueFd();
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return UniqueFd();
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  const std::string& path = address.socketPath.native();
  if (path.size() >= sizeof bound.sun_path) return UniqueFd();
  std::memcpy(bound.sun_path, path.c_str(), path.size() + 1);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || !GiveSocketToUser(address.socketPath, uid)) {
    return UniqueFd();
  }
  struct stat st {};
  if (::fstat(socket.Get(), &st) != 0) return UniqueFd();
  if (inode != nullptr) *inode = static_cast<std::uint64_t>(st.st_ino);
  return socket;
}

}  // namespace platform::pipe
