// CListenerPipeTransport: the client transport over a user's listener pipe
// "BKWCore_Listener-<SID>" that the user's client program serves.
//
// It numbers and frames each question (common/protocol/client_protocol.h),
// tries it again, and tells why no answer came; before a question goes out
// the client program is made sure to run, through the client interface that
// owns the transport (Program: looking for the client and starting it are
// the interface's).
//
// Questions: Ask waits for the answer (up to the pipe client's query wait,
// 15000 ms) and carries it on the asking thread, one connection a question,
// several at once (up to the pipe client's MaxConnections). Queue queues
// and returns; the one worker thread carries the queued questions to the
// pipe one at a time, in the order they came. AskAsync asks as Ask does
// (the same tries, the same result) without a thread waiting for it: while
// the client is known to run, each try goes to the pipe client's exchange
// loop and the answer comes back from there; once a try finds the pipe
// missing (the client has to be looked for, perhaps started), the remaining
// tries run on the worker as waited ones. AskAsync's questions travel on
// kept connections, one transaction after another (the client's listener
// reads a connection's next question after answering): a question that
// finds its kept connection broken before it went out takes a new one at
// once; one that breaks after is a failed try, as with a new connection.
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

  // IClientTransport.
  ClientAnswerResult Ask(std::wstring_view request, std::wstring& answer) override;
  void AskAsync(std::wstring_view request, ClientAnswerCallback done) override;
  void AskPiecesAsync(std::initializer_list<std::wstring_view> question, ClientAnswerBytesCallback done) override;
  void AskAnsiAsync(std::initializer_list<std::string_view> question, ClientAnswerBytesCallback done) override;
  // The first try of both goes out in one write on one kept connection
  // while the client is known to run; any later try is each question's
  // own, as AskPiecesAsync's.
  void AskPiecesTogetherAsync(std::initializer_list<std::wstring_view> first, ClientAnswerBytesCallback firstDone,
                              std::initializer_list<std::wstring_view> second,
                              ClientAnswerBytesCallback secondDone) override;
  PipeClientQueryPtr Queue(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request) override;
  bool EnsureClientRunning() override { return m_program.MakeSureRunning(); }
  bool Start() override { return CNamedPipeClient::Start(); }
  bool WaitQuiet(DWORD timeoutMs) override { return CNamedPipeClient::WaitQuiet(timeoutMs); }
  // Also ends every question of AskAsync still out with
  // ClientAnswer_NoAnswer.
  void Stop() override;

 protected:
  // Serves the queue: before the first question the client is made sure to
  // run; each question is sent up to kSendRounds times while the pipe cannot
  // be reached, looking for (and starting) the client in between.
  bool DoWork() override;

 private:
  // A question of AskAsync between its tries.
  struct NoWaitQuestion {
    std::string message;  // framed, as the pipe's UTF-16LE bytes
    std::uint32_t id = 0;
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

  // One try of a question: the client must run, then up to kSendRounds
  // waited queries while the pipe cannot be reached. From `firstRound` on:
  // a later round begins by looking for the client again.
  PipeClientStatus TrySend(std::wstring_view request, std::uint32_t id, std::wstring& answer, int firstRound = 0);
  // Ask's tries from `attempt` (the first of them from `firstRound`), with
  // what the earlier ones left in `remembered`.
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
