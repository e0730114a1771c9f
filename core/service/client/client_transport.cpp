#include "core/service/client/client_transport.h"

#include <memory>
#include <utility>

#include "common/text/conversions.h"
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

void IClientTransport::AskAsync(std::wstring_view request, ClientAnswerCallback done) {
  std::wstring answer;
  const ClientAnswerResult result = Ask(request, answer);
  done(result, result == ClientAnswer_Answered ? std::move(answer) : std::wstring());
}

void IClientTransport::AskPiecesAsync(std::initializer_list<std::wstring_view> question,
                                      ClientAnswerBytesCallback done) {
  std::wstring joined;
  for (std::wstring_view piece : question) joined += piece;
  AskAsync(joined, [done = std::move(done)](ClientAnswerResult result, std::wstring answer) {
    done(result, platform::text::WideToUtf16Le(answer));
  });
}

void IClientTransport::AskAnsiAsync(std::initializer_list<std::string_view> question, ClientAnswerBytesCallback done) {
  std::string joined;
  for (std::string_view piece : question) joined += piece;
  AskAsync(common::text::AnsiToWide(joined), [done = std::move(done)](ClientAnswerResult result, std::wstring answer) {
    done(result, platform::text::WideToUtf16Le(answer));
  });
}

void IClientTransport::AskPiecesTogetherAsync(std::initializer_list<std::wstring_view> first,
                                              ClientAnswerBytesCallback firstDone,
                                              std::initializer_list<std::wstring_view> second,
                                              ClientAnswerBytesCallback secondDone) {
  AskPiecesAsync(first, std::move(firstDone));
  AskPiecesAsync(second, std::move(secondDone));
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

}  // namespace core::service
