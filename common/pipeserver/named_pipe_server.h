// CNamedPipeServer: the server side of every pipe of the suite (the core's
// request pipe, the client library's listener pipe, the update service's
// pipe). One thread per server serves one request per connection: it reads
// the request, hands its text and the sender's kernel-checked credentials to
// HandleRequest, writes the answer as one message and closes (or, with
// keepConnections, reads the connection's next request: see the options).
//
// Reading never waits on one client: every connection is read at once and
// must deliver its request within the read deadline (platform/pipe's
// PipeRequestReader), so a client that connects and stays silent delays no
// one. Requests are taken one at a time, in the order they became whole, on
// the server thread; with several handler threads (the options) up to that
// many are taken at once, each by the thread that read it. Quick answers
// are all given by one of them (a request wakes no second thread); a slow
// answer holds up the others only until another thread takes over the
// waiting (PipeRequestReader::kTakeOver), so one slow answer holds up no
// other for long (HandleRequest and TakeRequest must then be safe on
// several threads). The transactions of one connection are still taken one
// at a time, in order. A server whose work may wait on someone else (a
// user's client) takes the request with TakeRequest, hands the work and the
// way back (CPipeReply) to a thread of its own and answers from there, so
// the server thread goes on to the next request at once.
//
// The stop word "*SHUTDOWNNOW*" anywhere in a request ends the server only
// when it comes from the server's own process; from any other process it is
// refused, logged and answered with an empty message, and serving goes on.
// The owner normally stops the server with Stop, which needs no pipe.
//
// Lifetime: construct, CreateCommunicationPipe, Stop (also in the
// destructor of the derived class, before its handler's state goes).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/win_types.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_request_reader.h"
#include "platform/pipe/pipe_result.h"
#include "platform/sync/event.h"

inline constexpr std::wstring_view kPipeStopWord = L"*SHUTDOWNNOW*";

struct PipeServerOptions {
  // How long a client has, from its connection, to deliver its request, and
  // to take the answer.
  DWORD readDeadlineMs = 500;
  // The largest request; a longer one is dropped unread.
  std::size_t maxRequestBytes = 64 * 1024;
  // Connections read at once (see PipeRequestReader).
  std::size_t maxConnections = 4096;
  // Where the server's own lines go (a refused stop word); none: dropped.
  std::function<void(std::wstring_view line)> log;
  // Requests handled at once. 1: one at a time on the server thread. More:
  // on that many threads of the server's, each reading the request it
  // handles, another joining in when an answer takes long (see above); with
  // every one busy, the next requests wait unread.
  std::size_t handlerThreads = 1;
  // After its answer a connection is read for its next request rather than
  // closed, so a client may carry many transactions on one connection, one
  // at a time and in order; a client that closes after one answer is served
  // as before. Several connections are still served at once.
  bool keepConnections = false;
};

// The way back to the sender of one request, for an answer given later and
// from any thread. Move-only. Answer sends the answer as one message and
// closes the connection (or gives it back to its server's reader, when the
// server keeps connections); a reply dropped unanswered closes it without an
// answer (the sender sees none).
//
// On a kept connection whose next request is already read, an answer given
// on a serving thread of its server is held, and that thread answers the
// next request at once: the answers go out together in one write, after the
// last request read (platform/pipe/held_answers.h). A held answer waits for
// nothing else: a reply moved elsewhere (to be answered later) sends the
// answers held before it first, and so does a handler that is about to wait
// (SendHeldAnswers).
class CPipeReply {
 public:
  CPipeReply() = default;
  CPipeReply(platform::pipe::PipeConnection connection, DWORD sendDeadlineMs,
             std::shared_ptr<platform::pipe::ConnectionReturn> keep = nullptr)
      : m_connection(std::move(connection)), m_sendDeadlineMs(sendDeadlineMs), m_keep(std::move(keep)) {}
  CPipeReply(CPipeReply&& other) noexcept;
  CPipeReply& operator=(CPipeReply&& other) noexcept;

  // Who sent the request (kept after the answer).
  const platform::pipe::PeerCredentials& Peer() const { return m_connection.Peer(); }
  // True until answered or closed.
  bool IsOpen() const { return m_connection.IsOpen(); }
  // Sends `answer` (UTF-16LE, no terminator; empty: an empty message) within
  // the server's answer deadline, then closes. Nothing once answered.
  void Answer(std::wstring_view answer);
  // The same for an answer nobody waits for: when the connection is kept
  // and its sender's next request is already here, the answer goes out in
  // one write with that request's answer (which follows at once), else now.
  void AnswerWithNext(std::wstring_view answer);
  // Closes without an answer.
  void Close();
  // Sends now the answers held before this one on its connection, if any.
  void SendHeldAnswers() { m_connection.SendHeld(m_sendDeadlineMs); }

 private:
  friend class CNamedPipeServer;

  // Holds `answer` and hands the connection to this thread's next request
  // when that request is here and the thread serves this reply's server.
  bool CarryToNext(std::wstring_view answer);

  platform::pipe::PipeConnection m_connection;
  DWORD m_sendDeadlineMs = 500;
  std::shared_ptr<platform::pipe::ConnectionReturn> m_keep;  // null: closed after the answer
};

class CNamedPipeServer {
 public:
  CNamedPipeServer();
  // Stops the server. A derived class stops it in its own destructor first.
  virtual ~CNamedPipeServer();
  CNamedPipeServer(const CNamedPipeServer&) = delete;
  CNamedPipeServer& operator=(const CNamedPipeServer&) = delete;

  // Called (through TakeRequest's base) on the server thread, or on a
  // handler thread, for every request that holds no stop word: the request's text, who sent it, and the answer to fill (empty: an empty
  // message goes back). True stops serving, without an answer. The base
  // answers empty and goes on.
  virtual bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials& peer,
                             std::wstring& answer);
  // Called on the server thread (or a handler thread) for every request that
  // holds no stop word, with the way back to its sender (reply.Peer() says who sent it). The
  // base calls HandleRequest and answers at once. A server that overrides
  // it answers through `reply` now or keeps it and answers from another
  // thread later (the sender waits within its own time limit). True stops
  // serving; `reply` then goes unanswered. An override that may wait before
  // it answers on this thread calls reply.SendHeldAnswers() first (the
  // base's handlers call platform::pipe::SendHeldAnswers).
  virtual bool TakeRequest(const std::wstring& request, CPipeReply reply);
  // True for a request whose sender reads no answer to it (a report): the
  // base's TakeRequest then lets its answer go with the next one
  // (CPipeReply::AnswerWithNext). The base says false.
  virtual bool AnswerUnread(const std::wstring& request) const;

  // Listens on `name` and starts the server thread. False (nothing running)
  // when the pipe cannot be made (LastResult says why) or the server already
  // runs.
  bool Start(std::wstring_view name, const PipeServerOptions& options = {});
  // Wakes the server thread through its stop event and joins it; the pipe is
  // gone when it returns. Requests being handled finish first; requests
  // read and not yet taken are closed unanswered. Safe to call
  // more than once, and from the destructor.
  void Stop();
  // True from Start until the server thread has ended.
  bool IsServing() const { return m_serving.load(); }
  platform::pipe::PipeResult LastResult() const { return m_lastResult; }
  // Requests taken (TakeRequest) so far.
  std::size_t Handled() const { return m_handled.load(); }

 private:
  void Serve();
  // One serving thread's loop: waits for a request, takes it, again.
  void ServeRequests(platform::pipe::PipeRequestReader& reader);
  // Hands one request and its way back to TakeRequest (a stop word is
  // taken here); true when serving is to stop.
  bool TakeOne(platform::pipe::IncomingRequest& incoming);
  // The next request of the connection an answer was held on (`carried`),
  // into `incoming`; false when there is none.
  bool TakeCarried(platform::pipe::PipeConnection& carried, platform::pipe::IncomingRequest& incoming);
  void Log(std::wstring_view line) const;

  PipeServerOptions m_options;
  platform::pipe::PipeListener m_listener;
  platform::Event m_stopEvent{platform::Event::Kind::Manual, false};
  std::thread m_thread;
  std::atomic<bool> m_serving{false};
  std::atomic<std::size_t> m_handled{0};
  // The serving reader's way back for answered connections (keepConnections),
  // set before the serving threads start.
  std::shared_ptr<platform::pipe::ConnectionReturn> m_returns;
  platform::pipe::PipeResult m_lastResult = platform::pipe::PipeResult::Ok;
};

// Creates the pipe `name` for `server` and starts its thread: true only when
// both the pipe and the thread run. The service pipes are open to every
// local user (platform/pipe's service folder); a user's listener pipe only
// to that user and root.
bool CreateCommunicationPipe(std::wstring_view name, CNamedPipeServer& server, const PipeServerOptions& options = {});
