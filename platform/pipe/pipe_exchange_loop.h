// Many one-shot pipe exchanges (connect, one request, one answer, close)
// carried at once by one event loop (platform/base/event_loop.h), whose
// thread is a loop thread: no thread waits for any one of them. Each exchange ends exactly once, through its callback on
// the loop's thread (or the asker's reactor, below), as soon as its answer
// is whole or it fails.
//
// A Begin on another thread connects and sends there when the server takes
// the connection at once, so the loop wakes only for the answer. When the
// asker names the reactor (platform/base/thread_reactor.h) its thread runs
// (ExchangeOptions::reactor), the answer is awaited and read on the reactor
// instead, and the exchange's callback runs there: the loop's thread is not
// involved at all.
//
// Kept connections (ExchangeOptions::keepConnection) wait between exchanges
// for at most kKeptIdle, at most kMaxKeptPerPipe of them a pipe; Stop closes
// them. A reactor with kept watches (an event loop) keeps connections of its
// own for the kept exchanges begun on its thread and naming it, each
// watched once for its life: the exchanges it begins in one round are
// written together at the round's end and their answers read as they come;
// each stays its own exchange (its callbacks, its deadline, its end by Stop
// or CancelAll).
// Stop hangs those connections up; their reactors close them.
//
// Lifetime: Start, any number of Begin from any thread (also from a
// callback), CancelAll, Stop (or the destructor). Stop ends every exchange
// still running with Cancelled, runs their callbacks and joins the thread;
// a Begin after it (or before Start) ends at once with Cancelled, on the
// caller's thread. An exchange on a reactor that Stop ends has its callback
// run by Stop; one whose callback runs on its reactor at that moment is
// waited for, so no callback runs after Stop returns. CancelAll ends the
// reactors' exchanges on the loop's thread. A reactor that stops ends its
// exchanges with Cancelled on its own thread; one that passes an exchange's
// deadline ends it with TimedOut.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/base/win_types.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_result.h"

namespace platform::pipe {

// How far an exchange got before it ended.
enum class ExchangeStage {
  Connect,  // no connection was made: nothing was sent
  Send,     // connected, the request not yet written whole
  Receive,  // the request was sent; the answer not yet whole
  Done,     // the answer came whole
};

struct ExchangeOptions {
  // The whole exchange gives up at this point with TimedOut.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // How long a server that is there but busy is waited for, as WaitNamedPipe
  // does; a pipe that is not there at the first try fails at once.
  DWORD pipeWaitMs = 5000;
  std::size_t maxMessageSize = kDefaultMaxMessageSize;
  // After a whole answer the connection is kept for the next exchange to
  // the same pipe (whose server must read a connection's next request after
  // answering), rather than closed: one transaction after another on one
  // connection, as on a message-mode pipe. A kept connection was checked
  // when it was made, as every connection is. One found broken before the
  // request went out whole is replaced by a new connection at once; one that
  // breaks after that ends the exchange as a new one would (the asker's
  // retries decide), and the pipe's other kept connections are dropped with
  // it, as they are likely from the same server that went away.
  bool keepConnection = false;
  // The event loop the asking thread runs, if it runs one (null: none): the
  // exchange is then awaited there (see above). Only that loop's own thread
  // may name it; on the exchange loop's own thread (a callback that begins
  // the next) it is not used. Read only as the exchange begins.
  ThreadReactor* reactor = nullptr;
};

// Ok with the whole answer (which may be empty), or why the exchange ended
// and at which stage. Runs on the loop's thread (or the asker's reactor, see
// above); it may call Begin.
using ExchangeDone = std::function<void(PipeResult result, ExchangeStage stage, std::string answer)>;

class PipeExchangeLoop {
 public:
  static constexpr std::chrono::seconds kKeptIdle{20};
  // As many as the questions a client has in flight (CNamedPipeClient's
  // kMaxQuestions), each of which keeps its connection for the next.
  static constexpr std::size_t kMaxKeptPerPipe = 256;

  PipeExchangeLoop();
  ~PipeExchangeLoop();  // Stop()
  PipeExchangeLoop(const PipeExchangeLoop&) = delete;
  PipeExchangeLoop& operator=(const PipeExchangeLoop&) = delete;

  // Makes the thread; true when it runs (also when it ran already). False
  // after Stop or when the system refuses the descriptors or the thread.
  bool Start();
  // Ends every running exchange with Cancelled (their callbacks run on the
  // loop), joins the thread and refuses later ones. Not from a callback.
  void Stop();

  // Carries `request` to the pipe `name` (see pipe_name.h).
  void Begin(std::wstring_view name, std::string request, const ExchangeOptions& options, ExchangeDone done);
  // The same for bytes the asker keeps (for a later try, say): they are
  // shared until written whole, not copied. A null `request` is empty.
  void Begin(std::wstring_view name, std::shared_ptr<const std::string> request, const ExchangeOptions& options,
             ExchangeDone done);
  // Carries several requests to the pipe `name` on one connection, written
  // together (pipelined) and answered in order: each request's callback runs
  // as its answer comes, the next answer is read on. The server must read a
  // connection's next request after answering (as for keepConnection,
  // which the exchange also follows for the connection afterwards). The
  // requests share `options`, deadline included. Should the connection
  // fail, the requests not answered by then end with the failure and the
  // stage reached, each as its own exchange would; a kept connection found
  // broken before anything went out is replaced at once, as for one
  // request. The answers are read where a single exchange's would be (the
  // asker's reactor, or the loop). `requests` and `done` are of one size.
  void BeginTogether(std::wstring_view name, std::vector<std::string> requests, const ExchangeOptions& options,
                     std::vector<ExchangeDone> done);
  // The same for bytes the asker keeps: they are copied once, into the one
  // write, before the call returns; the callbacks are moved out of `done`.
  void BeginTogether(std::wstring_view name, std::span<const std::string_view> requests,
                     const ExchangeOptions& options, std::span<ExchangeDone> done);
  // Runs `task` on the loop's thread at `when` (at once when past), unless
  // the loop stops first: then it never runs.
  void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task);
  // Ends every exchange begun before the call with Cancelled; later ones
  // are not affected.
  void CancelAll();

  // True on the loop's own thread.
  bool OnLoopThread() const;

 private:
  // The loop and the exchanges registered on it.
  struct State;

  // Shared with the exchanges that reactors await, which may end after the
  // loop is gone.
  const std::shared_ptr<State> m_state;
  std::mutex m_threadLock;  // guards the loop's start and stop
};

}  // namespace platform::pipe
