#include "core/service/client/listener_pipe_transport.h"

#include <span>
#include <utility>

#include "common/protocol/client_protocol.h"
#include "core/service/client/listener_message_id.h"
#include "platform/text/codec.h"

namespace core::service {

CListenerPipeTransport::CListenerPipeTransport(std::wstring_view pipeName, Program& program)
    : CNamedPipeClient(pipeName), m_program(program) {
  // The client's listener reads a connection's next question after its
  // answer, so the questions travel on kept connections, not one each.
  SetKeepConnections(true);
}

// Stopped here already: the worker may still be in a virtual of this class.
CListenerPipeTransport::~CListenerPipeTransport() { Stop(); }

void CListenerPipeTransport::Ask(ClientQuestions questions, AskedFrom from) {
  const std::span<ClientQuestion> each = questions.Each();
  if (from.waits) {
    for (ClientQuestion& question : each) {
      std::wstring answer;
      // One id for every try, so that a late answer to an earlier try still
      // names this question.
      const ClientAnswerResult result =
          RunTries(question.text.Joined(), NextListenerMessageId(), 0, 0, ClientAnswer_NoStatus, answer);
      question.done(result, result == ClientAnswer_Answered ? platform::text::WideToUtf16Le(answer) : std::string());
    }
    return;
  }
  NoWaitPtr asked[2];
  for (std::size_t i = 0; i < each.size(); ++i) asked[i] = Prepare(each[i], from.reactor);
  // One question, or a client not known to run, which is looked for first,
  // one question at a time.
  if (each.size() == 1 || !m_program.KnownRunning()) {
    for (std::size_t i = 0; i < each.size(); ++i) NextNoWaitTry(asked[i]);
    return;
  }
  // The pipe shares each question's message, which it keeps for a later
  // try, and copies the two once, into their one write.
  std::shared_ptr<const std::string> messages[2];
  AskBytesCallback ends[2];
  for (int i = 0; i < 2; ++i) {
    messages[i] = std::shared_ptr<const std::string>(asked[i], &asked[i]->message);
    ends[i] = TryEnd(asked[i]);
  }
  AskAsyncBytesTogether(messages, ends, from.reactor);
}

CListenerPipeTransport::NoWaitPtr CListenerPipeTransport::Prepare(ClientQuestion& question,
                                                                  platform::ThreadReactor* reactor) {
  auto asked = std::make_shared<NoWaitQuestion>();
  asked->id = NextListenerMessageId();
  asked->message = question.text.IsAnsi() ? common::protocol::BuildClientRequestUtf16Le(asked->id, question.text.Ansi())
                                          : common::protocol::BuildClientRequestUtf16Le(asked->id, question.text.Wide());
  asked->done = std::move(question.done);
  asked->reactor = reactor;
  return asked;
}

ClientAnswerResult CListenerPipeTransport::RunTries(std::wstring_view request, std::uint32_t id, int attempt,
                                                    int firstRound, ClientAnswerResult remembered,
                                                    std::wstring& answer) {
  for (; attempt < kQueryTries; ++attempt, firstRound = 0) {
    std::wstring got;
    switch (TrySend(request, id, got, firstRound)) {
      case PipeClientStatus_Success:
        answer = std::move(got);
        return ClientAnswer_Answered;
      case PipeClientStatus_NoClientStart:
      case PipeClientStatus_NoSend:
        remembered = ClientAnswer_NotReached;
        break;
      case PipeClientStatus_NoReceive:
        remembered = ClientAnswer_NoAnswer;
        break;
      case PipeClientStatus_NoProcessed:
        // The worker is stuck past the caller's wait: another try would only
        // wait behind it again.
        return ClientAnswer_NoAnswer;
      default:
        break;
    }
  }
  return remembered;
}

void CListenerPipeTransport::NextNoWaitTry(const NoWaitPtr& question) {
  if (question->attempt >= kQueryTries) {
    question->done(question->remembered, {});
    return;
  }
  if (!m_program.KnownRunning()) {
    HandToWorker(question, 0);
    return;
  }
  // A later try sends the same message again: the question keeps it, and
  // the pipe shares it until written rather than taking a copy.
  AskAsyncBytes(std::shared_ptr<const std::string>(question, &question->message), TryEnd(question),
                question->reactor);
}

CNamedPipeClient::AskBytesCallback CListenerPipeTransport::TryEnd(const NoWaitPtr& question) {
  NoWaitQuestion* const tried = question.get();
  tried->transport = this;
  tried->self = question;
  return [tried](PipeClientStatus status, std::string reply) {
    const NoWaitPtr held = std::move(tried->self);
    held->transport->NoWaitTried(held, status, std::move(reply));
  };
}

void CListenerPipeTransport::NoWaitTried(const NoWaitPtr& question, PipeClientStatus status, std::string reply) {
  switch (status) {
    case PipeClientStatus_Success:
      question->done(ClientAnswer_Answered, std::move(reply));
      return;
    case PipeClientStatus_NoSend:
      // The pipe is gone: the client is looked for (and perhaps
      // started) before the next round, which waits.
      question->remembered = ClientAnswer_NotReached;
      HandToWorker(question, 1);
      return;
    case PipeClientStatus_NoReceive:
      question->remembered = ClientAnswer_NoAnswer;
      break;
    case PipeClientStatus_NoProcessed:
      question->done(ClientAnswer_NoAnswer, {});
      return;
    default:
      break;
  }
  ++question->attempt;
  NextNoWaitTry(question);
}

void CListenerPipeTransport::HandToWorker(const NoWaitPtr& question, int firstRound) {
  {
    std::lock_guard guard(m_workerTriesLock);
    // A worker that never started (or has stopped) would never serve it.
    if (!m_workerTriesClosed && GetThreadId() != 0) {
      m_workerTries.push_back({question, firstRound});
      RequestWork();
      return;
    }
  }
  question->done(ClientAnswer_NoAnswer, {});
}

void CListenerPipeTransport::Stop() {
  CNamedPipeClient::Stop();
  std::deque<WorkerTry> left;
  {
    std::lock_guard guard(m_workerTriesLock);
    m_workerTriesClosed = true;
    left.swap(m_workerTries);
  }
  for (const WorkerTry& work : left) work.question->done(ClientAnswer_NoAnswer, {});
}

PipeClientQueryPtr CListenerPipeTransport::Queue(LONGLONG connectionId, std::wstring_view caller,
                                                 std::wstring_view request) {
  return QueryAsync(connectionId, caller, common::protocol::BuildClientRequest(NextListenerMessageId(), request),
                    false);
}

PipeClientStatus CListenerPipeTransport::TrySend(std::wstring_view request, std::uint32_t id, std::wstring& answer,
                                                 int firstRound) {
  if (firstRound == 0) {
    if (!m_program.MakeSureRunning()) return PipeClientStatus_NoClientStart;
  } else {
    m_program.ForgetRunning();
    m_program.MakeSureRunning();
  }
  const std::wstring message = common::protocol::BuildClientRequest(id, request);
  for (int round = firstRound; round < kSendRounds; ++round) {
    const PipeClientStatus status = Query(message, answer);
    if (status != PipeClientStatus_NoSend) return status;
    m_program.ForgetRunning();
    m_program.MakeSureRunning();
  }
  return PipeClientStatus_NoSend;
}

bool CListenerPipeTransport::DoWork() {
  // The questions not waited for that need the client looked for go first:
  // their askers' requests are held until then.
  for (;;) {
    WorkerTry work;
    {
      std::lock_guard guard(m_workerTriesLock);
      if (m_workerTries.empty()) break;
      work = std::move(m_workerTries.front());
      m_workerTries.pop_front();
    }
    NoWaitQuestion& question = *work.question;
    std::wstring answer;
    const ClientAnswerResult result =
        IsStopRequested()
            ? ClientAnswer_NoAnswer
            : RunTries(common::protocol::ClientRequestBodyOfUtf16Le(question.id, question.message), question.id,
                       question.attempt, work.firstRound, question.remembered, answer);
    question.done(result, result == ClientAnswer_Answered ? platform::text::WideToUtf16Le(answer) : std::string());
  }
  m_program.MakeSureRunning();
  while (!m_queue.IsEmpty() && !IsStopRequested()) {
    const PipeClientQueryPtr query = m_queue.PopFront();
    if (!query) break;
    query->SetStatus(PipeClientStatus_Pending);
    std::wstring reply;
    PipeClientStatus status = PipeClientStatus_Pending;
    bool released = false;
    for (int round = 0; round < kSendRounds; ++round) {
      if (round > 0) {
        // A service on its way down starts no client.
        if (IsStopRequested()) break;
        m_program.ForgetRunning();
        m_program.MakeSureRunning();
      }
      status = TransactQueued(query->Request(), reply, released);
      if (status != PipeClientStatus_NoSend) break;
    }
    ReleaseQueued(released);
    // The reply first: a reader that sees the final status finds it whole.
    query->SetResponse(std::move(reply));
    query->SetStatus(m_program.Running() ? status : PipeClientStatus_NoClientStart);
    query->DoneEvent().Set();
    CountServed();
  }
  return true;
}

}  // namespace core::service
