#include "platform/pipe/pipe_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/blocking_check.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe_connect_attempt.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/pipe/pipe_wait.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"

namespace platform::pipe {
namespace {

// Between attempts the wait sleeps, starting short so that a server that is
// just coming up is met quickly, then backing off.
constexpr DWORD kFirstNapMs = 5;
constexpr DWORD kLongestNapMs = 100;

bool CancelSet(const Event* cancel) { return cancel != nullptr && cancel->IsValid() && cancel->IsSet(); }

}  // namespace

namespace detail {

Attempt TryConnect(const std::string& path, int& fdOut, int& err) {
  fdOut = -1;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    err = errno;
    return Attempt::Failed;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fdOut = fd.Release();
    return Attempt::Connected;
  }
  err = errno;
  fd.Reset();
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return Attempt::NotThere;
    case EAGAIN:
      return Attempt::Busy;  // the listener's queue of pending connections is full
    case EACCES:
    case EPERM:
      return Attempt::Denied;
    case ENAMETOOLONG:
      return Attempt::TooLong;
    default:
      return Attempt::Failed;
  }
}

}  // namespace detail

PipeResult ConnectPipe(std::wstring_view name, PipeConnection& out, const ConnectOptions& options) {
  out.Close();
  PipeAddress address;
  const PipeResult resolved = ResolvePipeName(name, address);
  if (resolved != PipeResult::Ok) return resolved;
  const std::string path = address.socketPath.string();
  const detail::Deadline deadline(options.waitMs);
  DWORD nap = kFirstNapMs;
  for (;;) {
    if (CancelSet(options.cancel)) return PipeResult::Cancelled;
    int fd = -1;
    int err = 0;
    const detail::Attempt attempt = detail::TryConnect(path, fd, err);
    switch (attempt) {
      case detail::Attempt::Connected:
        out = PipeConnection::Adopt(fd, options.maxMessageSize);
        if (!IsRightfulServer(address, out.Peer())) {
          out.Close();
          return PipeResult::AccessDenied;
        }
        return PipeResult::Ok;
      case detail::Attempt::Denied: return PipeResult::AccessDenied;
      case detail::Attempt::TooLong: return PipeResult::PathTooLong;
      case detail::Attempt::Failed: return PipeResult::IoError;
      case detail::Attempt::NotThere:
      case detail::Attempt::Busy:
        break;
    }
    if (deadline.Passed()) return attempt == detail::Attempt::Busy ? PipeResult::Busy : PipeResult::NoServer;
    switch (detail::SleepUnlessCancelled(nap, deadline, options.cancel)) {
      case detail::WaitOutcome::Cancelled: return PipeResult::Cancelled;
      case detail::WaitOutcome::Failed: return PipeResult::IoError;
      default: break;
    }
    nap = std::min(nap * 2, kLongestNapMs);
  }
}

bool IsRightfulServer(const PipeAddress& address, const PeerCredentials& server) {
  if (!address.perUser) return true;
  if (!server.valid) return false;
  if (server.uid == 0) return true;
  if (server.uid != address.userId) return false;
  // The user asking its own pipe: only root makes a socket in that folder
  // and hands it to the client it starts, so its listener is the client.
  // The user's process cannot look further into the client, which makes
  // itself non-dumpable.
  if (::geteuid() == address.userId) return true;
  return IsTrustedListenerServer(address.userId, server.pid);
}

PipeResult TransactPipe(std::wstring_view name, std::string_view request, std::string& answer,
                        const TransactOptions& options) {
  AssertMayBlock("waited pipe exchange");
  answer.clear();
  PipeConnection connection;
  ConnectOptions connect;
  connect.waitMs = options.waitMs;
  connect.cancel = options.cancel;
  connect.maxMessageSize = options.maxMessageSize;
  PipeResult result = ConnectPipe(name, connection, connect);
  if (result != PipeResult::Ok) return result;
  // One limit covers both directions, as the caller waits for the exchange.
  const detail::Deadline deadline(options.timeoutMs);
  auto left = [&]() -> DWORD {
    if (deadline.Infinite()) return INFINITE;
    return static_cast<DWORD>(deadline.PollTimeout());
  };
  result = connection.Send(request, left(), options.cancel);
  if (result != PipeResult::Ok) return result;
  return connection.Receive(answer, left(), options.cancel);
}

PipeResult TransactPipeText(std::wstring_view name, std::wstring_view request, std::wstring& answer,
                            const TransactOptions& options) {
  std::string bytes;
  const PipeResult result = TransactPipe(name, text::WideToUtf16Le(request), bytes, options);
  answer = result == PipeResult::Ok ? text::Utf16LeToWide(bytes) : std::wstring();
  return result;
}

}  // namespace platform::pipe
