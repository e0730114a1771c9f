// One connected end of a pipe: the client's after ConnectPipe, the server's
// after PipeListener::Accept. It carries whole messages (one request and one
// answer per connection, or, on a connection a server keeps, one after
// another) and closes its socket when destroyed.
//
// Every call that can block takes a time limit in milliseconds (INFINITE for
// none) and an optional cancel event; setting the event from another thread
// ends the call with Cancelled. The event is only watched, never consumed,
// so an auto-reset event stays set for whoever waits on it next. One thread
// uses a connection at a time; other threads only set the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_result.h"

namespace platform {
class Event;
}

namespace platform::pipe {

struct ReadWatch;

// Who is on the other end, as the kernel vouches for it (SO_PEERCRED): for a
// server, the process that connected; for a client, the process that
// listens. Taken when the connection was made.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0xFFFFFFFFu;
  std::uint32_t gid = 0xFFFFFFFFu;
  bool valid = false;
  // The inode of our own end of the connection (0: unknown): the key by
  // which the peer's end is found (unix_peer.h), for a check that asks who
  // else holds it.
  std::uint64_t socketInode = 0;
};

class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool IsOpen() const { return m_fd.Valid(); }
  const PeerCredentials& Peer() const { return m_peer; }

  // The largest message Receive accepts; a longer frame gives TooLarge
  // without its bytes being read or stored.
  void SetMaxMessageSize(std::size_t bytes) { m_maxMessageSize = bytes; }
  std::size_t MaxMessageSize() const { return m_maxMessageSize; }

  // Sends one whole message. Ok once every byte is with the system (the
  // peer may not have read it yet). PeerClosed when the peer hung up,
  // TimedOut when it stopped reading, TooLarge above kMaxFrameLength.
  PipeResult Send(std::string_view message, DWORD timeoutMs, const Event* cancel = nullptr);

  // Receives one whole message into `message` (cleared on any failure). An
  // empty message is Ok with empty text; PeerClosed means the peer hung up
  // before the message was whole; TimedOut also covers a peer that sent part
  // of a frame and went quiet.
  PipeResult Receive(std::string& message, DWORD timeoutMs, const Event* cancel = nullptr);

  // The same for text, sent as UTF-16LE without terminator. A final odd byte
  // of a received message is dropped.
  PipeResult SendText(std::wstring_view text, DWORD timeoutMs, const Event* cancel = nullptr);
  PipeResult ReceiveText(std::wstring& text, DWORD timeoutMs, const Event* cancel = nullptr);

  // A server's answer, kept while the connection's next request, already
  // here, is answered: it goes out in the same write as the next message
  // sent (Send puts it first), or alone through SendHeld. Closing writes
  // what is held, if the socket takes it at once.
  void Hold(std::string_view message);
  bool HoldsAnswers() const { return !m_held.empty(); }
  // Sends the held answers now, in one write; Ok at once when none are held.
  PipeResult SendHeld(DWORD timeoutMs);
  // True when the bytes read past the last request hold the whole of the
  // next one (within the size limit): it is taken and answered next.
  bool NextRequestHere() const;
  // Takes that next request out of the bytes read ahead, for a server that
  // answers it without giving the connection back to its reader; false
  // (nothing taken) when it is not whole there.
  bool TakeNextRequest(std::string& message);

  void Close();
  // Gives up the socket without closing it (the exchange loop's use); the
  // connection is then closed.
  int Release() { return m_fd.Release(); }
  // The socket itself, for a loop that watches many (-1 when closed).
  int NativeHandle() const { return m_fd.Get(); }

  // The errno behind the last IoError (0 when none).
  int LastSystemError() const { return m_lastErrno; }

  // Takes over a connected stream socket (the pipe library's own use).
  static PipeConnection Adopt(int fd, std::size_t maxMessageSize);

 private:
  friend class PipeRequestReader;  // reads many connections in one wait

  PipeResult Fail(int err);
  // Writes the pieces in order, as one write when the socket takes them.
  PipeResult WriteAll(std::span<const std::string_view> pieces, DWORD timeoutMs, const Event* cancel);

  UniqueFd m_fd;
  PeerCredentials m_peer;
  std::size_t m_maxMessageSize = kDefaultMaxMessageSize;
  int m_lastErrno = 0;
  // What the request reader read past the request it handed out: the start
  // of the peer's next requests, sent before their answers were asked for.
  std::string m_readAhead;
  // Framed answers held for the next Send (Hold).
  std::string m_held;
  // The request reader's watch of this socket, which stays in its epoll set
  // while the connection is out being answered (null: never read by one).
  std::shared_ptr<ReadWatch> m_watch;
};

}  // namespace platform::pipe
