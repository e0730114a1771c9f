#include "core/service/filter/pipe_client_questions.h"

namespace core::service {

CPipeClientQuestions::CPipeClientQuestions(std::wstring_view userSid)
    : client_(std::make_unique<CMyClientInterface>(userSid)) {}

CPipeClientQuestions::~CPipeClientQuestions() { Shutdown(); }

bool CPipeClientQuestions::Start() { return client_->Start(); }

// The pipe client's Stop drops the queued questions (their waiters wake),
// cancels the transaction in progress and joins the worker: a client that
// never answers cannot hold the filter's end.
void CPipeClientQuestions::Shutdown() { client_->Stop(); }

int CPipeClientQuestions::GetClientKind() { return client_->GetClientKind(client_->GetClientDir()); }

}  // namespace core::service
