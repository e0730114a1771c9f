#include "sockfilter/link/unix_link_transport.h"

#include <algorithm>
#include <cstring>

#include "platform/base/unique_fd.h"
#include "platform/pipe/unix_stream.h"
#include "platform/thread/tick_count.h"

namespace sockfilter {
namespace {

std::string Describe(const ListenerCredentials& c) {
  return "pid " + std::to_string(c.pid) + ", uid " + std::to_string(c.uid) + ", gid " + std::to_string(c.gid);
}

}  // namespace

bool IsGenuineListener(const ListenerCredentials& credentials, std::uint32_t ownUid,
                       std::optional<std::uint32_t> suiteGid) {
  if (credentials.uid == 0) return true;
  if (credentials.uid != ownUid || !suiteGid) return false;
  return credentials.gid == *suiteGid ||
         std::find(credentials.groups.begin(), credentials.groups.end(), *suiteGid) != credentials.groups.end();
}

std::int64_t UnixLinkTransport::NowMs() { return static_cast<std::int64_t>(platform::GetTickCount64()); }

std::string UnixLinkTransport::LastError() const {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  return m_lastError;
}

void UnixLinkTransport::SetError(std::string why) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_lastError = std::move(why);
}

void UnixLinkTransport::PauseMs(int ms) {
  if (ms > 0) platform::Sleep(static_cast<DWORD>(ms));
}

int UnixLinkTransport::Connect() {
  const std::string path = m_options.path.string();
  if (!platform::pipe::FitsUnixSocketAddress(path)) {
    SetError("no filter link path");
    return -1;
  }
  int error = 0;
  platform::UniqueFd owned = platform::pipe::OpenUnixStreamSocket(error);
  const int fd = owned.Get();
  if (fd < 0) {
    SetError(std::string("socket: ") + std::strerror(error));
    return -1;
  }
  if (m_options.noteSocket) m_options.noteSocket(fd, true);
  const auto fail = [&](std::string why) {
    SetError(std::move(why));
    if (m_options.noteSocket) m_options.noteSocket(fd, false);
    return -1;
  };
  error = platform::pipe::ConnectUnixStream(fd, path, m_options.connectTimeoutMs);
  if (error != 0) return fail(std::string("connect: ") + std::strerror(error));
  const std::optional<ListenerCredentials> listener = platform::pipe::ReadUnixPeerCredentials(fd);
  if (!listener) return fail("the listener's credentials cannot be read");
  if (!IsGenuineListener(*listener, m_options.uid, m_options.suiteGid)) {
    return fail("the listener (" + Describe(*listener) + ") is not the member's genuine client");
  }
  return owned.Release();
}

LinkTransport::OpenResult UnixLinkTransport::Open() {
  Close();
  const int fd = Connect();
  if (fd < 0) return OpenResult::NotReached;
  m_identity = platform::IdentityOf(fd).value_or(platform::FileIdentity{});
  m_fd.store(fd);
  return OpenResult::Open;
}

void UnixLinkTransport::Close() {
  const int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  if (m_options.noteSocket) m_options.noteSocket(fd, false);
  // Only while it is still our socket: the number may be the program's now.
  if (platform::IdentityOf(fd) == m_identity) {
    platform::UniqueFd ours(fd);
  }
}

bool UnixLinkTransport::IsOpen() const {
  const int fd = m_fd.load();
  return fd >= 0 && platform::IdentityOf(fd) == m_identity;
}

void UnixLinkTransport::ForgetIfLink(int fd) {
  int expected = fd;
  if (fd >= 0 && m_fd.compare_exchange_strong(expected, -1) && m_options.noteSocket) m_options.noteSocket(fd, false);
}

void UnixLinkTransport::DropAfterFork() {
  // The child's copy of the parent's socket.
  platform::UniqueFd inherited(m_fd.exchange(-1));
}

bool UnixLinkTransport::Send(std::string_view bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  return platform::pipe::SendWithin(m_fd.load(), bytes, m_options.sendTimeoutMs);
}

bool UnixLinkTransport::Receive(std::string& bytes) {
  if (!IsOpen()) {
    m_fd.store(-1);
    return false;
  }
  return platform::pipe::ReceiveWithin(m_fd.load(), bytes, m_options.receiveTimeoutMs);
}

}  // namespace sockfilter
