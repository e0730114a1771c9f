// The server side of a pipe served by one event loop
// (platform/base/event_loop.h), whose thread is a loop thread: it accepts
// every client, reads all their requests together and hands each
// request to the handler as soon as it is whole, whatever the others do. The
// handler answers at once or later (Answer, from any thread), leaves the
// connection open unanswered, or closes it.
//
// Lifetime: Start, then Answer/Close/RunAt from any thread, Stop (or the
// destructor), which closes every connection, drops the timers and joins.
// A handler that returns false ends the serving (the listener closes) from
// the loop itself; Stop still has to be called to join.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_result.h"

namespace platform::pipe {

class PipeServeLoop {
 public:
  struct Request {
    std::uint64_t connection = 0;  // for Answer and Close; in the order the clients connected, from 1
    std::string message;
    PeerCredentials peer;
  };
  // Runs on the loop's thread; false ends the serving.
  using Handler = std::function<bool(Request request)>;

  PipeServeLoop();
  ~PipeServeLoop();  // Stop()
  PipeServeLoop(const PipeServeLoop&) = delete;
  PipeServeLoop& operator=(const PipeServeLoop&) = delete;

  // Runs `task` on the loop's thread after the requests that one wake-up
  // brought were handed to the handler, before any answer given to them goes
  // out (e.g. to write what the handler noted about them in one go). Before
  // Start.
  void SetBatchEnd(std::function<void()> task);
  // After its answer a connection is read for its next request instead of
  // closed (one transaction after another, in order; requests a client sent
  // ahead of their answers are handed on one at a time, each after the
  // answer before it went out); a client that closes after one answer is
  // served as before. Before Start.
  void SetKeepConnections(bool keep);
  // Listens on `name` (see PipeListener::Listen) and starts the thread.
  PipeResult Start(std::wstring_view name, Handler handler, const ListenOptions& options = {});
  void Stop();
  // False once the serving ended (Stop, or a handler that said so).
  bool IsServing() const;

  // Sends `message` as the answer of the connection, then closes it (or
  // reads its next request, see SetKeepConnections); a connection that is
  // gone is ignored.
  void Answer(std::uint64_t connection, std::string message);
  // Closes the connection without an answer.
  void Close(std::uint64_t connection);
  // Runs `task` on the loop's thread at `when`, unless the serving ends
  // first.
  void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

 private:
  // The loop and what is registered on it.
  struct State;

  const std::unique_ptr<State> m_state;
};

}  // namespace platform::pipe
