// The client side of a pipe: find the server's socket, connect, and the
// one-shot exchange (one request, one answer, close) that every pipe of the
// suite uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"

namespace platform {
class Event;
}

namespace platform::pipe {

inline constexpr DWORD kDefaultPipeWaitMs = 5000;
inline constexpr DWORD kDefaultPipeTimeoutMs = 15000;

struct ConnectOptions {
  // How long to wait for the pipe to exist and take the connection, as
  // WaitNamedPipe does; 0 tries once. The wait sleeps between attempts.
  DWORD waitMs = kDefaultPipeWaitMs;
  // Ends the wait with Cancelled when set (watched, not consumed).
  const Event* cancel = nullptr;
  // Given to the connection for the messages it receives.
  std::size_t maxMessageSize = kDefaultMaxMessageSize;
};

// Connects to the pipe `name` (see pipe_name.h). When the wait runs out the
// result tells what was last seen: NoServer (no socket, or nobody listening
// on it) or Busy (a server whose queue of waiting clients stayed full).
// AccessDenied comes at once, also when the process listening on a user's
// listener pipe is not entitled to serve it (IsRightfulServer). `out` is open
// only on Ok.
PipeResult ConnectPipe(std::wstring_view name, PipeConnection& out, const ConnectOptions& options = {});

// Whether `server`, the process listening on the pipe at `address`, may
// serve it. A user's listener pipe carries that user's questions and
// answers, so only root's process or that user's client found genuine
// (pipe_peer_check.h) may serve it; one whose listener cannot be told is
// refused. The service pipes lie in root's own folder and are not checked
// further.
bool IsRightfulServer(const PipeAddress& address, const PeerCredentials& server);

struct TransactOptions {
  DWORD waitMs = kDefaultPipeWaitMs;        // for the connection, as above
  DWORD timeoutMs = kDefaultPipeTimeoutMs;  // for sending and the whole answer together
  const Event* cancel = nullptr;            // ends any stage with Cancelled
  std::size_t maxMessageSize = kDefaultMaxMessageSize;
};

// Connects, sends `request`, receives the whole answer and closes. `answer`
// is empty unless the result is Ok; an Ok with an empty answer means the
// server answered with an empty message.
PipeResult TransactPipe(std::wstring_view name, std::string_view request, std::string& answer,
                        const TransactOptions& options = {});
// The same with text, UTF-16LE on the pipe.
PipeResult TransactPipeText(std::wstring_view name, std::wstring_view request, std::wstring& answer,
                            const TransactOptions& options = {});

}  // namespace platform::pipe
