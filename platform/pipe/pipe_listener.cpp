#include "platform/pipe/pipe_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/pipe/pipe_wait.h"

namespace platform::pipe {
namespace {

constexpr mode_t kServiceFolderMode = 0755;
constexpr mode_t kServiceSocketMode = 0666;  // the pipes are open to every local user
// Root's folder for a user: only root makes sockets there, and others may
// pass through it (not list it) to a socket their mode lets them reach.
constexpr mode_t kUserFolderMode = 0711;
// A user's listener pipe is the user's to connect to (the configuration
// tool asks the client on it), nobody else's.
constexpr mode_t kUserSocketMode = 0600;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Makes the parents of `folder` (as the umask allows) and the folder itself.
bool MakeFolder(const std::filesystem::path& folder, mode_t mode, bool& created) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  created = ::mkdir(folder.c_str(), mode) == 0;
  return created || errno == EEXIST;
}

// A live server answers a connection; a socket left by a process that died
// refuses it.
enum class Probe { Stale, Live, Unknown };

Probe ProbeSocket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Probe::Unknown;
  const sockaddr_un addr = AddressOf(path);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  fd.Reset();
  if (rc == 0 || err == EAGAIN) return Probe::Live;
  return err == ECONNREFUSED ? Probe::Stale : Probe::Unknown;
}

}  // namespace

PipeListener::PipeListener() = default;

PipeListener::~PipeListener() { Stop(); }

bool PipeListener::IsListening() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fd.Valid() && !m_stopping;
}

PipeResult PipeListener::PrepareFolder() {
  const std::filesystem::path& folder = m_address.folder;
  const uid_t me = ::geteuid();
  if (m_address.perUser) {
    // A user's listener pipe is made by root only, in root's own folder for
    // that user; the client program gets it from the launcher
    // (inherited_listener.h).
    if (me != 0 || !folders::EnsurePrivateFolder(folder, 0)) return PipeResult::AccessDenied;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return PipeResult::AccessDenied;
    if ((st.st_mode & 07777) != kUserFolderMode && ::chmod(folder.c_str(), kUserFolderMode) != 0) {
      return PipeResult::AccessDenied;
    }
    return PipeResult::Ok;
  }
  bool created = false;
  if (!MakeFolder(folder, kServiceFolderMode, created)) return PipeResult::AccessDenied;
  if (created) ::chmod(folder.c_str(), kServiceFolderMode);  // past the umask
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PipeResult::AccessDenied;
  if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PipeResult::AccessDenied;
  return PipeResult::Ok;
}

PipeResult PipeListener::ClearStaleSocket() {
  const std::string path = m_address.socketPath.string();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PipeResult::Ok;
    m_lastErrno = errno;
    return PipeResult::IoError;
  }
  // A user's listener pipe was given to its user (the folder is root's).
  const bool owned = st.st_uid == ::geteuid() || (m_address.perUser && st.st_uid == m_address.userId);
  if (!S_ISSOCK(st.st_mode) || !owned) return PipeResult::AccessDenied;
  switch (ProbeSocket(path)) {
    case Probe::Live: return PipeResult::Busy;
    case Probe::Unknown: return PipeResult::AccessDenied;
    case Probe::Stale: break;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    m_lastErrno = errno;
    return PipeResult::IoError;
  }
  return PipeResult::Ok;
}

PipeResult PipeListener::Listen(std::wstring_view name, const ListenOptions& options) {
  Stop();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastErrno = 0;
  PipeAddress address;
  PipeResult result = ResolvePipeName(name, address);
  if (result != PipeResult::Ok) return result;
  m_address = std::move(address);
  m_options = options;

  if (m_address.perUser) {
    if (UniqueFd inherited = ClaimInheritedListener(m_address.socketPath)) {
      if (::listen(inherited.Get(), options.backlog > 0 ? options.backlog : 1) != 0) {
        m_lastErrno = errno;
        return PipeResult::IoError;
      }
      // Its name lies in root's folder and stays there: never unlinked here.
      m_fd = std::move(inherited);
      m_dev = 0;
      m_ino = 0;
      m_stopping = false;
      m_stopEvent.Reset();
      return PipeResult::Ok;
    }
  }
  result = PrepareFolder();
  if (result != PipeResult::Ok) return result;
  result = ClearStaleSocket();
  if (result != PipeResult::Ok) return result;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    m_lastErrno = errno;
    return PipeResult::IoError;
  }
  const std::string path = m_address.socketPath.string();
  const sockaddr_un addr = AddressOf(path);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    fd.Reset();
    if (err == EADDRINUSE) return PipeResult::Busy;  // another server got there first
    if (err == EACCES || err == EPERM) return PipeResult::AccessDenied;
    m_lastErrno = err;
    return PipeResult::IoError;
  }
  struct stat st{};
  const mode_t mode = m_address.perUser ? kUserSocketMode : kServiceSocketMode;
  if (::chmod(path.c_str(), mode) != 0 ||
      (m_address.perUser && !GiveSocketToUser(path, m_address.userId)) || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd.Get(), options.backlog > 0 ? options.backlog : 1) != 0) {
    m_lastErrno = errno;
    fd.Reset();
    ::unlink(path.c_str());
    return PipeResult::IoError;
  }
  m_fd = std::move(fd);
  m_dev = static_cast<std::uint64_t>(st.st_dev);
  m_ino = static_cast<std::uint64_t>(st.st_ino);
  m_stopping = false;
  m_stopEvent.Reset();
  return PipeResult::Ok;
}

int PipeListener::PollFd() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopping ? -1 : m_fd.Get();
}

PipeResult PipeListener::Accept(PipeConnection& out, DWORD timeoutMs, const Event* stop) {
  out.Close();
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_fd.Valid() || m_stopping) return PipeResult::NotConnected;
    fd = m_fd.Get();
    ++m_accepting;
  }
  const detail::Deadline deadline(timeoutMs);
  PipeResult result = PipeResult::IoError;
  for (;;) {
    const detail::WaitOutcome outcome = detail::WaitForFd(fd, POLLIN, deadline, stop, &m_stopEvent);
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      stopping = m_stopping;
    }
    if (stopping || outcome == detail::WaitOutcome::Cancelled) {
      result = PipeResult::Cancelled;
      break;
    }
    if (outcome == detail::WaitOutcome::TimedOut) {
      result = PipeResult::TimedOut;
      break;
    }
    if (outcome == detail::WaitOutcome::Failed) {
      m_lastErrno = errno;
      result = PipeResult::IoError;
      break;
    }
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      out = PipeConnection::Adopt(client, m_options.maxMessageSize);
      result = PipeResult::Ok;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    m_lastErrno = errno;
    result = PipeResult::IoError;  // e.g. out of descriptors: the caller decides how to go on
    break;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_accepting;
  }
  m_idle.notify_all();
  return result;
}

PipeResult PipeListener::TryAccept(PipeConnection& out) {
  out.Close();
  // Under the lock, so that Stop cannot close the socket under the call; the
  // call never blocks.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_fd.Valid() || m_stopping) return PipeResult::NotConnected;
  for (;;) {
    const int client = ::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      out = PipeConnection::Adopt(client, m_options.maxMessageSize);
      return PipeResult::Ok;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeResult::TimedOut;
    m_lastErrno = errno;
    return PipeResult::IoError;
  }
}

void PipeListener::Stop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_fd.Valid()) return;
  m_stopping = true;
  m_stopEvent.Set();
  // Also wakes a waiting Accept should the event be unusable.
  ::shutdown(m_fd.Get(), SHUT_RDWR);
  m_idle.wait(lock, [this] { return m_accepting == 0; });
  CloseLocked();
}

void PipeListener::CloseLocked() {
  const std::string path = m_address.socketPath.string();
  struct stat st{};
  // Someone with rights over the folder may have put another socket there
  // since; that one is not ours to remove.
  if (m_ino != 0 && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == m_dev &&
      static_cast<std::uint64_t>(st.st_ino) == m_ino) {
    ::unlink(path.c_str());
  }
  m_fd.Reset();
}

}  // namespace platform::pipe
