#include "core/service/filter/pipe_client_questions.h"

#include <memory>

namespace core::service {

CPipeClientQuestions::CPipeClientQuestions(std::wstring_view userSid)
    : CClientInterfaceQuestions(std::make_unique<CMyClientInterface>(userSid)) {}

CPipeClientQuestions::~CPipeClientQuestions() { Shutdown(); }

bool CPipeClientQuestions::Start() { return Client().Start(); }

// The pipe client's Stop drops the queued questions (their waiters wake),
// cancels the transaction in progress and joins the worker: a client that
// never answers cannot hold the filter's end.
void CPipeClientQuestions::Shutdown() { Client().Stop(); }

int CPipeClientQuestions::GetClientKind() { return Client().GetClientKind(Client().GetClientDir()); }

}  // namespace core::service
