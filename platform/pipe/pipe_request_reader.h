// The reading half of a pipe server that answers one request per
// connection: it accepts every client of a listener and reads all of them at
// once, so a client that connects and never writes (or thousands of them)
// costs a slot and one deadline, never another client's turn.
//
// Each accepted connection must deliver its whole request within the read
// deadline, counted from its accept; one that does not is closed unanswered.
// Requests come out one at a time, in the order they became whole; the
// caller answers on the connection it gets with the request and closes it.
//
// Threads: one thread calls Next; Stop of the listener (any thread) or the
// caller's stop event ends a waiting Next with Cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "platform/base/win_types.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_result.h"
#include "platform/pipe/pipe_wait.h"

namespace platform {
class Event;
}

namespace platform::pipe {

struct RequestReaderOptions {
  // How long a connection has, from its accept, to deliver its whole request.
  DWORD readDeadlineMs = 500;
  // Connections being read at once; a new client past this displaces the
  // one that has waited longest without completing its request.
  std::size_t maxConnections = 4096;
};

// One whole request and the connection to answer it on (open, Peer() set).
struct IncomingRequest {
  PipeConnection connection;
  std::string message;
};

class PipeRequestReader {
 public:
  // `listener` must be listening and outlive the reader.
  explicit PipeRequestReader(PipeListener& listener, const RequestReaderOptions& options = {});
  // Closes the connections still being read, unanswered.
  ~PipeRequestReader();
  PipeRequestReader(const PipeRequestReader&) = delete;
  PipeRequestReader& operator=(const PipeRequestReader&) = delete;

  // Waits until a request is whole, accepting and reading meanwhile. Ok with
  // `out` filled; Cancelled when `stop` is set or the listener stops;
  // NotConnected when the listener does not listen; IoError when waiting
  // itself fails.
  PipeResult Next(IncomingRequest& out, const Event* stop);

  // Connections accepted and not yet whole.
  std::size_t Reading() const { return m_reading.size(); }
  // Connections closed because their request was not whole in time, too
  // large, or displaced.
  std::uint64_t Dropped() const { return m_dropped; }

 private:
  struct PendingRead {
    PipeConnection connection;
    FrameDecoder decoder;
    detail::Deadline deadline;
  };

  void AcceptWaiting();
  // Reads what the connection has; true when it is finished (whole, or
  // dropped).
  bool ReadSome(PendingRead& reading);
  void DropExpired();

  PipeListener& m_listener;
  const RequestReaderOptions m_options;
  std::list<PendingRead> m_reading;  // oldest accept first
  std::deque<IncomingRequest> m_ready;
  std::uint64_t m_dropped = 0;
};

}  // namespace platform::pipe
