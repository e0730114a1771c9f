// The client of the suite's pipes: callers on any thread hand it text
// requests and get the replies back. Every request gets a connection of its
// own (connect, one request message, one reply message, close), so a failed
// request leaves nothing behind for the next one.
//
// Users: the client's update-service client, the core service's
// listener-pipe client (which derives from this class and replaces DoWork),
// and the senders of the "*SHUTDOWNNOW*" message that ends a pipe server.
//
// Who carries a request: a waited request (Query, Send) is carried by the
// asking thread itself, so that several callers of one client are served at
// once rather than one after another behind a worker; at most
// MaxConnections() of them hold a connection at a time, and the rest wait
// for one in the order they came. A request nobody waits for (QueryAsync)
// goes to the queue, which the client's own worker thread serves in order.
// A waited request is not sent before the queued requests made before it
// have been connected, so a caller's requests reach the server in the order
// it made them, queued or not.
//
// A question asked without waiting (AskAsync) is carried by the client's
// exchange loop: one thread that sleeps in epoll and reads every such
// question's reply together, calling each asker back as soon as its reply is
// whole. An asker that runs an event loop names its reactor: the reply is
// then awaited on that loop and the asker called back there
// (platform/pipe/pipe_exchange_loop.h). Such questions have connections of their own, MaxQuestions() at a
// time (each question still one connection), and a line of their own beyond
// that, so a burst waits its turn in order rather than crowding the server;
// those that an event loop asks with kept connections share that loop's few
// connections instead, and are counted apart (kMaxLoopQuestions).
// They neither wait for the few connections of the waited requests nor
// take them: a waited request that parks its thread must not hold up
// questions that nobody waits for, nor the other way round.
//
// Lifetime: construct, Start (for the queued requests), any number of
// Send/Query/QueryAsync from any thread, Stop, delete. Stop must come before
// the object goes (the worker base does not stop its thread on
// destruction). Records handed out by QueryAsync stay valid for their
// holders after Stop and after the client is gone.
//
// Waiting and cancelling: a caller of Query waits up to 15000 ms in all,
// for a connection and for its own transaction, without dispatching
// messages. When that time runs out its own transaction ends (NoProcessed)
// and nobody else's; a request that never got a connection is never sent.
// A queued request is bounded by the same time, so a server that never
// answers holds the worker no longer than one caller's wait. Stop cancels
// every running transaction and keeps every later one from starting, so it
// never waits on a silent server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pipe/pipe_client_query.h"
#include "common/pipe/pipe_client_status.h"
#include "common/pipe/pipe_query_queue.h"
#include "common/thread/mega_thread_win32.h"
#include "platform/base/win_types.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/sync/event.h"

class CNamedPipeClient : public CMegaThreadWin32 {
 public:
  // How long a caller of Query (and Send) waits for its request.
  static constexpr DWORD kQueryWaitMs = 15000;
  // How long a request waits for a busy pipe to take the connection. A pipe
  // that does not exist at all fails at once, as WaitNamedPipe does.
  static constexpr DWORD kPipeWaitMs = 5000;
  // Connections one client holds at a time for waited requests.
  static constexpr int kMaxConnections = 4;
  // Questions of AskAsync one client has with the server at a time: as many
  // as a user's busy programs have requests in flight (a member's 1,024
  // connections with a request each wait in line no longer than a few
  // answers), within what a pipe server keeps waiting for its accept. With
  // kept connections each of them keeps its connection for the next one in
  // line, so the exchange loop keeps at least as many a pipe: fewer would
  // close and make anew a connection for every question past them.
  static constexpr int kMaxQuestions = 256;
  static_assert(kMaxQuestions <= static_cast<int>(platform::pipe::PipeExchangeLoop::kMaxKeptPerPipe),
                "the kept connections a pipe must hold every question in flight");
  // Questions asked with kept connections from an asker's event loop that
  // keeps watches go on that loop's few kept connections of the pipe,
  // written together at its round's end (PipeExchangeLoop's reactor
  // lines): they need no connection each, so they are counted apart from
  // kMaxQuestions and never wait in its line, where each would be started
  // alone, off its loop, as a question ends (a relay's 1,024 connections
  // with a request each would spend most of their time there). At most
  // this many at once; past it they take the others' road.
  static constexpr int kMaxLoopQuestions = 8 * kMaxQuestions;

  // `pipeName` without the "\\.\pipe\" prefix, which the client adds. No
  // thread yet.
  explicit CNamedPipeClient(std::wstring_view pipeName);
  ~CNamedPipeClient() override;

  // Starts the worker thread. False when it cannot be made (or was started
  // before); the last error text is then "Failed to create CNamedPipeClient
  // Thread".
  virtual bool Start();
  // Drops every request still queued (their waiters wake with NoProcessed),
  // cancels every running transaction, then stops the worker and waits for
  // it. Requests made after this are never sent.
  virtual void Stop();

  // Query without keeping the reply.
  PipeClientStatus Send(std::wstring_view request);
  // Carries `request` on the calling thread, waiting up to kQueryWaitMs in
  // all (for a connection, then for the transaction). The transaction's
  // status and its reply; NoProcessed when the wait ran out (the request was
  // then never sent, or its own transaction was ended) or the client was
  // stopped; `reply` is then left as it was.
  PipeClientStatus Query(std::wstring_view request, std::wstring& reply);
  // The end of a question asked with AskAsync: the status as Query gives it
  // and, on Success, the reply (empty otherwise).
  using AskCallback = std::function<void(PipeClientStatus status, std::wstring reply)>;
  // Asks `request` without waiting and returns at once, from an asker that
  // runs `reactor` (null: none). `done` runs exactly once: on the client's
  // exchange loop (or on `reactor`, see above) as soon as the reply is
  // whole or the question failed, or at once on the calling thread when the request
  // is empty (InvalidRequest) or the client was stopped (NoProcessed). The
  // same deadline as Query's (kQueryWaitMs from the call, the wait for a
  // connection included) ends it with NoProcessed, and so does Stop.
  // Otherwise NoSend, NoReceive or Success as Transact says. `done` must
  // not wait for another question of this client.
  void AskAsync(std::wstring_view request, AskCallback done, platform::ThreadReactor* reactor = nullptr);
  // AskAsync for a request already in the pipe's UTF-16LE bytes, whose
  // reply comes as its UTF-16LE bytes too (empty unless Success): the same
  // exchange without a wide copy of either.
  using AskBytesCallback = std::function<void(PipeClientStatus status, std::string replyUtf16Le)>;
  void AskAsyncBytes(std::string requestUtf16Le, AskBytesCallback done, platform::ThreadReactor* reactor = nullptr);
  // The same for bytes the asker keeps (for a later try): shared with the
  // exchange until written, not copied. Null is an empty request.
  void AskAsyncBytes(std::shared_ptr<const std::string> requestUtf16Le, AskBytesCallback done,
                     platform::ThreadReactor* reactor = nullptr);
  // Several AskAsyncBytes at once, each with its own callback and the same
  // deadline. With kept connections (SetKeepConnections) and room for them
  // all among the questions in flight, they are written together on one
  // connection and answered in order (the listener reads a connection's
  // next request after answering); otherwise each is asked as AskAsyncBytes
  // asks it. The bytes are the asker's, shared as AskAsyncBytes shares them
  // (copied at most once, into the one write); the callbacks are moved out
  // of `done`. `requests` and `done` are of one size.
  void AskAsyncBytesTogether(std::span<const std::shared_ptr<const std::string>> requestsUtf16Le,
                             std::span<AskBytesCallback> done, platform::ThreadReactor* reactor = nullptr);

  // Queues a request with a connection id, a caller tag and a keep flag,
  // wakes the worker and returns the record at once. The caller waits on its
  // DoneEvent and reads its status and reply; dropping the pointer is all
  // the cleaning up it needs.
  PipeClientQueryPtr QueryAsync(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request,
                                bool keep);

  // Runs one record's request: status Pending, then Transact; stores the
  // reply and the status and returns the status. Does not set the event.
  PipeClientStatus ProcessQuery(CPipeClientQuery& query);
  // One pipe transaction on a connection of the client's (waiting for one
  // up to kQueryWaitMs), bounded by kQueryWaitMs as well. InvalidRequest for
  // an empty request (no pipe activity); NoSend when the pipe is missing,
  // stays busy for kPipeWaitMs, refuses the connection or the request
  // cannot be written; NoReceive when the reply cannot be read, is empty or
  // does not come in time; NoProcessed when no connection came free in time
  // or the client was stopped (nothing was sent); Success with the reply
  // otherwise. `reply` is empty unless the result is Success.
  PipeClientStatus Transact(std::wstring_view request, std::wstring& reply);
  // Ends every transaction running at this moment (NoSend or NoReceive
  // follows), those asked with AskAsync included. A transaction that starts
  // later is not affected, as with the system's cancel of a thread's
  // synchronous I/O.
  void CancelPendingIo();

  // Connections the client may hold at once for waited requests (at least
  // 1); callers beyond them wait for one. Any time, from any thread.
  void SetMaxConnections(int count);
  int MaxConnections() const;
  // Questions of AskAsync with the server at once (at least 1); later ones
  // wait in their line. Any time, from any thread.
  void SetMaxQuestions(int count);
  // Questions of AskAsync keep their connection for the next one after a
  // whole answer (the server must read a connection's next request after
  // answering: PipeServerOptions::keepConnections). Before Start.
  void SetKeepConnections(bool keep) { m_keepConnections = keep; }
  int MaxQuestions() const;
  // Callers and questions waiting for a connection at this moment.
  int WaitingForConnection() const;
  // Waits until every record queued so far has been served and every
  // question of AskAsync has ended, for an owner that must not drop its
  // notices on the way out (Stop drops what is still queued). False when
  // `timeoutMs` passed or the client stopped first.
  bool WaitQuiet(DWORD timeoutMs);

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
  // Transact for a record taken off the queue. Once its connection is made
  // (or could not be), the waited requests made after the record may go;
  // `released` records that for the record (false before its first try).
  PipeClientStatus TransactQueued(std::wstring_view request, std::wstring& reply, bool& released);
  // Lets the waited requests behind a record go, when that has not happened
  // yet; every record taken off the queue ends with it.
  void ReleaseQueued(bool& released);
  // Counts a record taken off the queue as served, once its done event is
  // set; every worker loop calls it for each record.
  void CountServed();

  CPipeQueryQueue m_queue;
  std::wstring m_strPipePath;
  std::wstring m_strLastError;

 private:
  using Clock = std::chrono::steady_clock;

  // Holds one of the client's connections for a transaction and makes its
  // cancel event reachable by CancelPendingIo and Stop meanwhile.
  class ConnectionSlot;

  // Why a transaction ended short of its pipe's own outcome.
  enum class Cut {
    None,        // it ran; the status is the pipe's (a cancel by Stop included)
    NotStarted,  // never sent: the client stopped, or no connection came free in time
    TimedOut,    // the deadline passed while it ran
  };
  // One transaction that gives up at `deadline`; with `released`, a queued
  // record's (see TransactQueued).
  PipeClientStatus TransactUntil(std::wstring_view request, std::wstring& reply, Clock::time_point deadline,
                                 Cut& cut, bool* released = nullptr);
  // Waits until every record queued before the call has been released;
  // false when the deadline passed or the client stopped first.
  bool WaitForQueuedBefore(Clock::time_point deadline);
  // A question of AskAsync, from the call to its callback.
  struct AsyncAsk {
    std::string request;  // UTF-16LE
    std::shared_ptr<const std::string> shared;  // or the asker's, unless null
    const std::string& Request() const { return shared ? *shared : request; }
    Clock::time_point deadline;
    AskBytesCallback done;
    // The asker's event loop (null: none).
    platform::ThreadReactor* reactor = nullptr;
    // Stage times: when it was asked, and when it went to the pipe (the
    // epoch when not measured).
    Clock::time_point askedAt{};
    Clock::time_point sentAt{};
    // Who asks it.
    CNamedPipeClient* client = nullptr;
    // Counted among the loop questions (kMaxLoopQuestions), not in
    // m_questionsInUse.
    bool onLoop = false;
    // The question holds itself while the exchange loop carries it: the
    // exchange's callback names it by a plain pointer, which a std::function
    // keeps without an allocation of its own (a captured shared_ptr would
    // take one), and lets go of it as it runs, which it does exactly once.
    std::shared_ptr<AsyncAsk> self;
  };
  using AsyncAskPtr = std::shared_ptr<AsyncAsk>;

  // Gives a freed connection to the first waiter, or counts it free.
  void ReleaseConnectionLocked();
  // The same for a question's connection: the first question in line is
  // returned, to be started by the caller once the lock is let go.
  [[nodiscard]] AsyncAskPtr ReleaseQuestionLocked();
  // Whether questions asked from `reactor` go on its kept connections
  // (kMaxLoopQuestions); under m_ioLock.
  bool AsksOnLoopLocked(const platform::ThreadReactor* reactor) const;
  // AskAsyncBytes's part once the question holds its request.
  void AskAsyncPrepared(AsyncAskPtr ask);
  // Hands a question that holds a connection to the exchange loop, begun
  // on this thread, which runs `reactor` (null: none).
  void StartAsync(AsyncAskPtr ask, platform::ThreadReactor* reactor);
  // The exchange loop's callback for `ask`, which holds itself until it
  // runs (AsyncAsk::self) and then goes on in FinishAsync.
  static platform::pipe::ExchangeDone EndOfAsync(AsyncAskPtr ask);
  // The exchange loop's end of a question: the connection goes to the next
  // in line, then the asker is called.
  void FinishAsync(const AsyncAskPtr& ask, platform::pipe::PipeResult result,
                   platform::pipe::ExchangeStage stage, std::string answer);
  // Ends the questions still in line whose deadline came (NoProcessed) and
  // sets the line's one timer for the earliest of the rest. On the loop.
  void ExpireLine();

  std::atomic<DWORD> m_queryWaitMs{kQueryWaitMs};
  std::atomic<DWORD> m_pipeWaitMs{kPipeWaitMs};

  // A caller waiting for a connection; the one that frees a connection hands
  // it to the first of them.
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  mutable std::mutex m_ioLock;                  // guards the members below
  int m_maxConnections = kMaxConnections;
  int m_connectionsInUse = 0;
  std::list<Waiter*> m_waiters;                 // in the order they came
  int m_maxQuestions = kMaxQuestions;
  bool m_keepConnections = false;
  int m_questionsInUse = 0;
  int m_loopQuestionsInUse = 0;                 // AsyncAsk::onLoop, in flight
  std::deque<AsyncAskPtr> m_questionLine;       // questions of AskAsync in line, in the order they came
  // The line's one timer on the loop: a timer a question would hold each
  // question (and all its callback holds) for the whole query wait, and a
  // burst's line of thousands would fill the loop's timers.
  bool m_lineTimerSet = false;
  std::chrono::steady_clock::time_point m_lineTimerAt;
  std::uint64_t m_queuedCount = 0;              // records queued by QueryAsync
  std::uint64_t m_releasedCount = 0;            // of them, released (taken in order by the one worker)
  std::uint64_t m_servedCount = 0;              // of them, served to the end
  std::condition_variable m_queuedReleased;
  int m_quietWaiters = 0;                       // callers in WaitQuiet
  std::condition_variable m_quiet;              // woken for them
  std::vector<platform::Event*> m_activeIo;     // cancel events of running transactions
  bool m_ioStopping = false;                    // set by Stop: no transaction starts or goes on

  platform::pipe::PipeExchangeLoop m_loop;      // carries the questions of AskAsync
};
