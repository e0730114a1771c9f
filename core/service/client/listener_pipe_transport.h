// CListenerPipeTransport: the client transport over a user's listener pipe
// "BKWCore_Listener-<SID>" that the user's client program serves.
//
// It numbers and frames each question (common/protocol/client_protocol.h),
// tries it again, and tells why no answer came; before a question goes out
// the client program is made sure to run, through the client interface that
// owns the transport (Program: looking for the client and starting it are
// the interface's).
//
// Questions: Ask carries the question of an asker that waits on the asking
// thread, each try waiting for the answer (up to the pipe client's query
// wait, 15000 ms), one connection a question, several askers at once (up to
// the pipe client's MaxConnections). Queue queues and returns; the one
// worker thread carries the queued questions to the pipe one at a time, in
// the order they came. An asker that does not wait gets the same tries and
// the same result without a thread waiting for it: while the client is
// known to run, each try goes to the pipe client's exchange loop (awaited
// on the asker's loop when it names one and the try begins there) and the
// answer comes back from there; once a try finds the pipe missing (the
// client has to be looked for, perhaps started), the remaining tries run on
// the worker as waited ones. These questions travel on kept connections,
// one transaction after another (the client's listener reads a
// connection's next question after answering): a question that finds its
// kept connection broken before it went out takes a new one at once; one
// that breaks after is a failed try, as with a new connection.
//
// Lifetime: construct, Start, questions from any thread, Stop, delete.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/pipe/named_pipe_client.h"
#include "core/service/client/client_transport.h"

namespace core::service {

class CListenerPipeTransport final : public CNamedPipeClient, public IClientTransport {
 public:
  // Tries of one question, and rounds of sending within a try.
  static constexpr int kQueryTries = 4;
  static constexpr int kSendRounds = 5;

  // What the transport needs of the client program behind the pipe.
  class Program {
   public:
    // True when the client runs, looking for (and starting) it when it is
    // not known to.
    virtual bool MakeSureRunning() = 0;
    // The client is to be looked for again.
    virtual void ForgetRunning() = 0;
    // Whether it is known to run, without waiting for a check in progress.
    virtual bool KnownRunning() = 0;
    // The same once a check in progress has ended.
    virtual bool Running() = 0;

   protected:
    ~Program() = default;
  };

  // The pipe `pipeName`; `program` must outlive the transport.
  CListenerPipeTransport(std::wstring_view pipeName, Program& program);
  ~CListenerPipeTransport() override;

  // IClientTransport. For an asker that does not wait, two questions go
  // out in one write on one kept connection while the client is known to
  // run; any later try is each question's own.
  void Ask(ClientQuestions questions, AskedFrom from) override;
  PipeClientQueryPtr Queue(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request) override;
  bool EnsureClientRunning() override { return m_program.MakeSureRunning(); }
  bool Start() override { return CNamedPipeClient::Start(); }
  bool WaitQuiet(DWORD timeoutMs) override { return CNamedPipeClient::WaitQuiet(timeoutMs); }
  // Also ends every question not waited for still out with
  // ClientAnswer_NoAnswer.
  void Stop() override;

 protected:
  // Serves the queue: before the first question the client is made sure to
  // run; each question is sent up to kSendRounds times while the pipe cannot
  // be reached, looking for (and starting) the client in between.
  bool DoWork() override;

 private:
  // A question not waited for, between its tries.
  struct NoWaitQuestion {
    std::string message;  // framed, as the pipe's UTF-16LE bytes
    std::uint32_t id = 0;
    // The asker's event loop (null: none), named to every try.
    platform::ThreadReactor* reactor = nullptr;
    int attempt = 0;
    ClientAnswerResult remembered = ClientAnswer_NoStatus;
    ClientAnswerBytesCallback done;
    // Who asks it.
    CListenerPipeTransport* transport = nullptr;
    // The question holds itself while a try of it is out: the try's
    // callback names it by a plain pointer, which a std::function keeps
    // without an allocation of its own, and lets go of it as it runs (once).
    std::shared_ptr<NoWaitQuestion> self;
  };
  using NoWaitPtr = std::shared_ptr<NoWaitQuestion>;
  struct WorkerTry {
    NoWaitPtr question;
    int firstRound = 0;
  };

  // `question` numbered and framed, to be asked without a wait from the
  // loop `reactor` (null: none).
  static NoWaitPtr Prepare(ClientQuestion& question, platform::ThreadReactor* reactor);
  // One try of a question: the client must run, then up to kSendRounds
  // waited queries while the pipe cannot be reached. From `firstRound` on:
  // a later round begins by looking for the client again.
  PipeClientStatus TrySend(std::wstring_view request, std::uint32_t id, std::wstring& answer, int firstRound = 0);
  // A waited question's tries from `attempt` (the first of them from
  // `firstRound`), with what the earlier ones left in `remembered`.
  ClientAnswerResult RunTries(std::wstring_view request, std::uint32_t id, int attempt, int firstRound,
                              ClientAnswerResult remembered, std::wstring& answer);
  // The question's next try on the exchange loop, or on the worker when the
  // client is not known to run.
  void NextNoWaitTry(const NoWaitPtr& question);
  // What a try of the question on the exchange loop came to: the answer,
  // the next try, or the worker's tries.
  void NoWaitTried(const NoWaitPtr& question, PipeClientStatus status, std::string reply);
  // The callback of a try of `question` on the exchange loop: NoWaitTried.
  AskBytesCallback TryEnd(const NoWaitPtr& question);
  // The rest of its tries as waited ones on the worker (from `firstRound`
  // of the current try).
  void HandToWorker(const NoWaitPtr& question, int firstRound);

  Program& m_program;
  std::mutex m_workerTriesLock;         // guards the two below
  std::deque<WorkerTry> m_workerTries;  // for the worker, in order
  bool m_workerTriesClosed = false;     // set by Stop
};

}  // namespace core::service
