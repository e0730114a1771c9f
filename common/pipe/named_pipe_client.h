// The client of the suite's pipes: callers on any thread hand it text
// requests, and its own worker thread carries them to the pipe's server one
// at a time, in the order they came, and brings back the replies. Every
// request gets a connection of its own (connect, one request message, one
// reply message, close), so a failed request leaves nothing behind for the
// next one.
//
// Users: the client's update-service client, the core service's
// listener-pipe client (which derives from this class and replaces DoWork),
// and the senders of the "*SHUTDOWNNOW*" message that ends a pipe server.
//
// Lifetime: construct, Start, any number of Send/Query/QueryAsync from any
// thread, Stop, delete. Stop must come before the object goes (the worker
// base does not stop its thread on destruction). Records handed out by
// QueryAsync stay valid for their holders after Stop and after the client
// is gone.
//
// Waiting and cancelling: a caller of Query waits up to 15000 ms without
// dispatching messages. When that time runs out, the pipe I/O that the
// worker is running at that moment is cancelled, so a server that never
// answers cannot hold the queue for longer than one caller's wait; the
// worker then finishes that request (NoSend or NoReceive), drops it and goes
// on with the next. Stop cancels the running I/O as well and keeps every
// later one from blocking, so it never waits on a silent server.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pipe/pipe_client_query.h"
#include "common/pipe/pipe_client_status.h"
#include "common/pipe/pipe_query_queue.h"
#include "common/thread/mega_thread_win32.h"
#include "platform/base/win_types.h"
#include "platform/sync/event.h"

class CNamedPipeClient : public CMegaThreadWin32 {
 public:
  // How long a caller of Query (and Send) waits for its request.
  static constexpr DWORD kQueryWaitMs = 15000;
  // How long a request waits for a busy pipe to take the connection. A pipe
  // that does not exist at all fails at once, as WaitNamedPipe does.
  static constexpr DWORD kPipeWaitMs = 5000;

  // `pipeName` without the "\\.\pipe\" prefix, which the client adds. No
  // thread yet.
  explicit CNamedPipeClient(std::wstring_view pipeName);
  ~CNamedPipeClient() override;

  // Starts the worker thread. False when it cannot be made (or was started
  // before); the last error text is then "Failed to create CNamedPipeClient
  // Thread".
  bool Start();
  // Drops every request still queued (their waiters wake with NoProcessed),
  // cancels the worker's pipe I/O, then stops the worker and waits for it.
  // Requests queued after this are never served.
  void Stop();

  // Query without keeping the reply.
  PipeClientStatus Send(std::wstring_view request);
  // Queues `request` and waits up to kQueryWaitMs for it. The worker's
  // status and, unless the request is unfinished, its reply. NoProcessed when
  // the wait ran out (the running I/O is then cancelled and the request
  // stays with the worker) or the request was dropped by Stop; `reply` is
  // then left as it was.
  PipeClientStatus Query(std::wstring_view request, std::wstring& reply);
  // Queues a request with a connection id, a caller tag and a keep flag,
  // wakes the worker and returns the record at once. The caller waits on its
  // DoneEvent and reads its status and reply; dropping the pointer is all
  // the cleaning up it needs.
  PipeClientQueryPtr QueryAsync(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request,
                                bool keep);

  // Runs one record's request: status Pending, then Transact; stores the
  // reply and the status and returns the status. Does not set the event.
  PipeClientStatus ProcessQuery(CPipeClientQuery& query);
  // One pipe transaction. InvalidRequest for an empty request (no pipe
  // activity); NoSend when the pipe is missing, stays busy for kPipeWaitMs,
  // refuses the connection or the request cannot be written; NoReceive when
  // the reply cannot be read or is empty; Success with the reply otherwise.
  // `reply` is empty unless the result is Success.
  PipeClientStatus Transact(std::wstring_view request, std::wstring& reply);
  // Ends the pipe I/O running at this moment (NoSend or NoReceive follows).
  // A transaction that starts later is not affected, as with the system's
  // cancel of a thread's synchronous I/O.
  void CancelPendingIo();

  // "\\.\pipe\" followed by the name given to the constructor.
  const std::wstring& PipePath() const { return m_strPipePath; }
  const std::wstring& LastErrorText() const { return m_strLastError; }
  void SetLastErrorText(std::wstring text) { m_strLastError = std::move(text); }
  CPipeQueryQueue& Queue() { return m_queue; }

  // Shorter limits than kQueryWaitMs and kPipeWaitMs, for owners (and
  // tests) that cannot wait that long. Any time, from any thread.
  void SetTimeLimits(DWORD queryWaitMs, DWORD pipeWaitMs);

 protected:
  // Serves the queue in order until it is empty or a stop is requested.
  bool DoWork() override;

  CPipeQueryQueue m_queue;
  std::wstring m_strPipePath;
  std::wstring m_strLastError;

 private:
  // Makes a transaction's cancel event reachable by CancelPendingIo while
  // the transaction runs.
  class ActiveIo;

  std::atomic<DWORD> m_queryWaitMs{kQueryWaitMs};
  std::atomic<DWORD> m_pipeWaitMs{kPipeWaitMs};

  std::mutex m_ioLock;
  std::vector<platform::Event*> m_activeIo;  // cancel events of running transactions
  bool m_ioStopping = false;                 // set by Stop: every transaction is cancelled from the start
};
