#include "core/service/client/client_transport.h"

#include <memory>
#include <utility>

#include "platform/text/codec.h"

namespace core::service {
namespace {

// The status the pipe's worker would have left on a queued question's record
// for a transport's result (the reverse of CheckForClientResponse's reading).
PipeClientStatus PipeStatusOf(ClientAnswerResult result) {
  switch (result) {
    case ClientAnswer_Answered:
      return PipeClientStatus_Success;
    case ClientAnswer_NotReached:
      return PipeClientStatus_NoClientStart;
    default:
      return PipeClientStatus_NoReceive;
  }
}

}  // namespace

ClientAnswerResult IClientTransport::Post(std::wstring_view request, std::wstring& answer) {
  ClientAnswerResult result = ClientAnswer_NoAnswer;
  // Asked as one that waits: the callback has run when Ask returns.
  Ask(ClientQuestions({request},
                      [&result, &answer](ClientAnswerResult given, std::string bytes) {
                        result = given;
                        if (given == ClientAnswer_Answered) answer = platform::text::Utf16LeToWide(bytes);
                      }),
      AskedFrom::WaitingThread());
  return result;
}

PipeClientQueryPtr IClientTransport::Queue(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request) {
  auto query = std::make_shared<CPipeClientQuery>(connectionId, std::wstring(caller), std::wstring(request));
  query->SetKeep(false);
  std::wstring reply;
  const ClientAnswerResult result = Post(request, reply);
  // As the pipe's worker leaves a record: the reply only with an answer,
  // and before the final status.
  if (result == ClientAnswer_Answered) query->SetResponse(std::move(reply));
  query->SetStatus(PipeStatusOf(result));
  query->DoneEvent().Set();
  return query;
}

void CAnsweringTransport::Ask(ClientQuestions questions, AskedFrom /*from*/) {
  for (ClientQuestion& question : questions.Each()) {
    std::wstring answer;
    const ClientAnswerResult result = Answer(question.text.Joined(), answer);
    question.done(result, result == ClientAnswer_Answered ? platform::text::WideToUtf16Le(answer) : std::string());
  }
}

}  // namespace core::service
