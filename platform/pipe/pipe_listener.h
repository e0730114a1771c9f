// The server side of a pipe: a listening Unix-domain socket on a pipe's name
// (see pipe_name.h) that hands out one PipeConnection per client, with the
// client's kernel-checked credentials.
//
// Listen never takes a name from someone else: it replaces only a stale
// socket of its own uid that nobody listens on. A live server, a socket of
// another user, a regular file, a folder or a symbolic link on the path are
// left as they are and the call fails. Stop (or the destructor) removes the
// socket only while the path still holds the very socket this listener made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_result.h"
#include "platform/sync/event.h"

namespace platform::pipe {

struct ListenOptions {
  // Given to every accepted connection for the requests it receives.
  std::size_t maxMessageSize = kDefaultMaxMessageSize;
  // Clients that may wait for Accept before further ones are told Busy: as
  // many as one client connects at once (the core's questions in flight,
  // CNamedPipeClient::kMaxQuestions), so that a burst of them is not sent
  // to nap and try again.
  int backlog = 256;
};

class PipeListener {
 public:
  PipeListener();
  ~PipeListener();  // Stop()
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the socket of `name`, making its folder when missing: the
  // service folder root-owned (the caller's uid) 0755 with sockets 0666, a
  // user's listener folder root's 0700 with sockets 0600, which only root
  // may make. A user's client listens instead on the socket its launcher
  // handed it (inherited_listener.h), which is never unlinked here. A
  // listener already listening is stopped first. InvalidName/PathTooLong as
  // ResolvePipeName; AccessDenied for a folder or path that is not ours
  // (a user's listener pipe without the inherited socket); Busy when a live
  // server has the name.
  PipeResult Listen(std::wstring_view name, const ListenOptions& options = {});

  // Waits up to `timeoutMs` (INFINITE allowed) for the next client. Cancelled
  // when `stop` is set or Stop() is called, TimedOut when the time passes,
  // NotConnected when not listening. `out` is open only on Ok, with Peer()
  // naming the connecting process.
  PipeResult Accept(PipeConnection& out, DWORD timeoutMs, const Event* stop = nullptr);
  // Takes the client that waits now, without waiting or polling (for a loop
  // told that the socket is readable, or that tries before it sleeps): Ok
  // with `out` open, TimedOut when no client waits, NotConnected when not
  // listening or stopping, IoError when accepting fails.
  PipeResult TryAccept(PipeConnection& out);

  // Wakes every Accept (they return Cancelled), waits for them to leave,
  // closes the socket and unlinks it when it is still ours. Any thread; may
  // be called more than once.
  void Stop();

  bool IsListening() const;
  // The listening socket, readable while a client waits to be accepted
  // (Accept with a time limit of 0 then takes it); -1 when not listening.
  // For a loop that watches many sockets at once.
  int PollFd() const;
  // The resolved name of the last Listen.
  const PipeAddress& Address() const { return m_address; }
  // The errno behind the last IoError (0 when none).
  int LastSystemError() const { return m_lastErrno; }

 private:
  friend class PipeRequestReader;  // waits on the socket beside its clients'

  PipeResult PrepareFolder();
  PipeResult ClearStaleSocket();
  void CloseLocked();

  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_accepting = 0;
  bool m_stopping = false;
  Event m_stopEvent;
  UniqueFd m_fd;
  std::uint64_t m_dev = 0;
  std::uint64_t m_ino = 0;
  PipeAddress m_address;
  ListenOptions m_options;
  std::atomic<int> m_lastErrno{0};
};

}  // namespace platform::pipe
