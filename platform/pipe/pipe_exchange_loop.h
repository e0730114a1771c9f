// Many one-shot pipe exchanges (connect, one request, one answer, close)
// carried at once by one thread that sleeps in epoll: no thread waits for
// any one of them. Each exchange ends exactly once, through its callback on
// the loop's thread, as soon as its answer is whole or it fails.
//
// A Begin on another thread connects and sends there when the server takes
// the connection at once, so the loop wakes only for the answer.
//
// Lifetime: Start, any number of Begin from any thread (also from a
// callback), CancelAll, Stop (or the destructor). Stop ends every exchange
// still running with Cancelled, runs their callbacks and joins the thread;
// a Begin after it (or before Start) ends at once with Cancelled, on the
// caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
};

// Ok with the whole answer (which may be empty), or why the exchange ended
// and at which stage. Runs on the loop's thread; it may call Begin.
using ExchangeDone = std::function<void(PipeResult result, ExchangeStage stage, std::string answer)>;

class PipeExchangeLoop {
 public:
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
  // Runs `task` on the loop's thread at `when` (at once when past), unless
  // the loop stops first: then it never runs.
  void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task);
  // Ends every exchange begun before the call with Cancelled; later ones
  // are not affected.
  void CancelAll();

  // True on the loop's own thread.
  bool OnLoopThread() const;

 private:
  // epoll, the wake-up descriptor, the exchanges and the timers.
  struct State;

  void Run();

  const std::unique_ptr<State> m_state;
  std::mutex m_threadLock;  // guards the thread's start and join
  std::thread m_thread;
};

}  // namespace platform::pipe
