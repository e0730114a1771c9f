#include "platform/pipe/pipe_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "platform/pipe/pipe_wait.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"

namespace platform::pipe {
namespace {

// Receive reads at most this much per call, which also caps how far the
// message can grow ahead of the bytes that actually arrived.
constexpr std::size_t kReadChunk = 256 * 1024;

bool CancelRequested(const Event* cancel) { return cancel != nullptr && cancel->IsValid() && cancel->IsSet(); }

PipeResult FromWait(detail::WaitOutcome outcome) {
  switch (outcome) {
    case detail::WaitOutcome::TimedOut: return PipeResult::TimedOut;
    case detail::WaitOutcome::Cancelled: return PipeResult::Cancelled;
    case detail::WaitOutcome::Failed: return PipeResult::IoError;
    case detail::WaitOutcome::Ready: break;
  }
  return PipeResult::Ok;
}

bool IsHangUp(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

}  // namespace

PipeConnection PipeConnection::Adopt(int fd, std::size_t maxMessageSize) {
  PipeConnection c;
  c.m_fd = UniqueFd(fd);
  c.m_maxMessageSize = maxMessageSize;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
    c.m_peer.pid = static_cast<std::int32_t>(cred.pid);
    c.m_peer.uid = static_cast<std::uint32_t>(cred.uid);
    c.m_peer.gid = static_cast<std::uint32_t>(cred.gid);
    c.m_peer.valid = true;
  }
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) c.m_peer.socketInode = static_cast<std::uint64_t>(st.st_ino);
  return c;
}

PipeConnection::~PipeConnection() { Close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_peer(other.m_peer),
      m_maxMessageSize(other.m_maxMessageSize),
      m_lastErrno(other.m_lastErrno),
      m_readAhead(std::move(other.m_readAhead)),
      m_held(std::move(other.m_held)),
      m_watch(std::move(other.m_watch)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::move(other.m_fd);
    m_peer = other.m_peer;
    m_maxMessageSize = other.m_maxMessageSize;
    m_lastErrno = other.m_lastErrno;
    m_readAhead = std::move(other.m_readAhead);
    m_held = std::move(other.m_held);
    m_watch = std::move(other.m_watch);
  }
  return *this;
}

void PipeConnection::Close() {
  if (m_fd.Valid() && !m_held.empty()) {
    // Held answers whose next one never went out (the connection was
    // dropped or the server stopped): given if the socket takes them now.
    [[maybe_unused]] const ssize_t n = ::send(m_fd.Get(), m_held.data(), m_held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  m_fd.Reset();
  std::string().swap(m_readAhead);
  std::string().swap(m_held);
  m_watch.reset();
}

void PipeConnection::Hold(std::string_view message) {
  const auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
  m_held.append(header.data(), header.size());
  m_held.append(message);
}

bool PipeConnection::NextRequestHere() const {
  if (m_readAhead.size() < kFrameHeaderSize) return false;
  const std::span<const char, kFrameHeaderSize> header(m_readAhead.data(), kFrameHeaderSize);
  const std::size_t length = DecodeFrameHeader(header);
  return length <= m_maxMessageSize && m_readAhead.size() - kFrameHeaderSize >= length;
}

PipeResult PipeConnection::Fail(int err) {
  if (IsHangUp(err)) return PipeResult::PeerClosed;
  m_lastErrno = err;
  return PipeResult::IoError;
}

PipeResult PipeConnection::SendHeld(DWORD timeoutMs) {
  if (m_held.empty()) return PipeResult::Ok;
  if (!m_fd.Valid()) return PipeResult::NotConnected;
  const std::string held = std::move(m_held);
  m_held.clear();
  const std::string_view pieces[] = {held};
  return WriteAll(pieces, timeoutMs, nullptr);
}

bool PipeConnection::TakeNextRequest(std::string& message) {
  if (!NextRequestHere()) return false;
  const std::size_t length =
      DecodeFrameHeader(std::span<const char, kFrameHeaderSize>(m_readAhead.data(), kFrameHeaderSize));
  message.assign(m_readAhead, kFrameHeaderSize, length);
  m_readAhead.erase(0, kFrameHeaderSize + length);
  return true;
}

PipeResult PipeConnection::Send(std::string_view message, DWORD timeoutMs, const Event* cancel) {
  if (!m_fd.Valid()) return PipeResult::NotConnected;
  if (message.size() > kMaxFrameLength) return PipeResult::TooLarge;
  if (CancelRequested(cancel)) return PipeResult::Cancelled;
  auto header = EncodeFrameHeader(static_cast<std::uint32_t>(message.size()));
  // Held answers go first, in the same write; tried once, whatever comes.
  const std::string held = std::move(m_held);
  m_held.clear();
  const std::string_view pieces[] = {held, std::string_view(header.data(), header.size()), message};
  return WriteAll(pieces, timeoutMs, cancel);
}

PipeResult PipeConnection::WriteAll(std::span<const std::string_view> pieces, DWORD timeoutMs, const Event* cancel) {
  // Held answers, a header and a message at most.
  constexpr std::size_t kMostPieces = 3;
  pieces = pieces.first(std::min(pieces.size(), kMostPieces));
  const detail::Deadline deadline(timeoutMs);
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  std::size_t sent = 0;
  while (sent < total) {
    iovec iov[kMostPieces];
    std::size_t count = 0;
    std::size_t skip = sent;
    for (const std::string_view piece : pieces) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      iov[count++] = {const_cast<char*>(piece.data()) + skip, piece.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(m_fd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    const PipeResult waited = FromWait(detail::WaitForFd(m_fd.Get(), POLLOUT, deadline, cancel));
    if (waited != PipeResult::Ok) return waited;
  }
  return PipeResult::Ok;
}

PipeResult PipeConnection::Receive(std::string& message, DWORD timeoutMs, const Event* cancel) {
  message.clear();
  if (!m_fd.Valid()) return PipeResult::NotConnected;
  if (CancelRequested(cancel)) return PipeResult::Cancelled;
  const detail::Deadline deadline(timeoutMs);
  FrameDecoder decoder(m_maxMessageSize);
  while (!decoder.Done()) {
    std::span<char> room = decoder.Prepare(kReadChunk);
    const ssize_t n = ::recv(m_fd.Get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      decoder.Commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return PipeResult::PeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    const PipeResult waited = FromWait(detail::WaitForFd(m_fd.Get(), POLLIN, deadline, cancel));
    if (waited != PipeResult::Ok) return waited;
  }
  if (decoder.state() == FrameDecoder::State::TooLarge) return PipeResult::TooLarge;
  message = decoder.TakeMessage();
  return PipeResult::Ok;
}

PipeResult PipeConnection::SendText(std::wstring_view text, DWORD timeoutMs, const Event* cancel) {
  return Send(text::WideToUtf16Le(text), timeoutMs, cancel);
}

PipeResult PipeConnection::ReceiveText(std::wstring& text, DWORD timeoutMs, const Event* cancel) {
  std::string bytes;
  const PipeResult result = Receive(bytes, timeoutMs, cancel);
  text = result == PipeResult::Ok ? text::Utf16LeToWide(bytes) : std::wstring();
  return result;
}

}  // namespace platform::pipe
