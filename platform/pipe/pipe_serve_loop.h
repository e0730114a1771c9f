// The server side of a pipe served by one event loop
// (platform/base/event_loop.h), whose thread is a loop thread: it accepts
// every client, reads all their requests together and hands each
// request to the handler as soon as it is whole, whatever the others do. The
// handler answers at once or later (Answer, from any thread), leaves the
// request unanswered, or closes its connection.
//
// On a kept connection (SetKeepConnections) a client may send its next
// requests before their answers (pipelined): every whole request one read
// brought is handed on at once, each its own transaction with its own id,
// and their answers go back in the order the requests came, matched by
// order. The answers of a connection given in one round of the loop go out
// in one write at the round's end; an answer given later waits only for the
// answers of its own connection before it.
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
  // Names one request for Answer and Close; never reused while the loop
  // lives.
  enum class RequestId : std::uint64_t {};
  struct Request {
    RequestId id{};
    std::uint64_t connection = 0;  // in the order the clients connected, from 1
    bool firstOnConnection = false;  // the first request its connection carried
    std::string message;
    PeerCredentials peer;
  };
  // A connection is not read further while this many of its requests wait
  // for their answers (nor while a megabyte of its answers waits for the
  // client to read them): a client that sends without reading stops being
  // read, and is read again as its answers go.
  static constexpr std::size_t kMaxUnansweredPerConnection = 1024;

  // Runs on the loop's thread; false ends the serving.
  using Handler = std::function<bool(Request request)>;

  PipeServeLoop();
  ~PipeServeLoop();  // Stop()
  PipeServeLoop(const PipeServeLoop&) = delete;
  PipeServeLoop& operator=(const PipeServeLoop&) = delete;

  // Runs `task` on the loop's thread after the requests that one round of
  // the loop brought were handed to the handler, before any answer given to
  // them goes out (e.g. to write what the handler noted about them in one
  // go). Before Start.
  void SetBatchEnd(std::function<void()> task);
  // A connection is read for further requests and stays open after its
  // answers (one transaction after another; requests sent ahead of their
  // answers are handed on together, see above) instead of being closed after
  // one answer; a client that closes after one answer is served as before.
  // Before Start.
  void SetKeepConnections(bool keep);
  // Listens on `name` (see PipeListener::Listen) and starts the thread.
  PipeResult Start(std::wstring_view name, Handler handler, const ListenOptions& options = {});
  void Stop();
  // False once the serving ended (Stop, or a handler that said so).
  bool IsServing() const;

  // Sends `message` as the answer of the request, once the answers of the
  // requests its connection sent before it went out; then the connection
  // closes (or stays, see SetKeepConnections). A request already answered,
  // or whose connection is gone, is ignored.
  void Answer(RequestId request, std::string message);
  // Closes the request's connection without its answer (after the answers
  // before it; those after it are lost with the connection).
  void Close(RequestId request);
  // Runs `task` on the loop's thread at `when`, unless the serving ends
  // first.
  void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

 private:
  // The loop and what is registered on it.
  struct State;

  const std::unique_ptr<State> m_state;
};

}  // namespace platform::pipe
