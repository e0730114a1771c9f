// IClientQuery: the one thing a list fetch needs of the user's client: put
// a question and get the whole answer. The content lists (bad words,
// private data, search engines) depend on nothing more; they wait for it
// through WaitForClientAnswer (answer_wait.h).
#pragma once

#include "core/service/client/client_question.h"

namespace core::service {

class IClientQuery {
 public:
  virtual ~IClientQuery() = default;
  // Asks `questions` from `from` (client_question.h). Each question's
  // callback runs exactly once, with its result and, on
  // ClientAnswer_Answered, the client's whole answer (reply, "!", id,
  // "~~!"): for an asker that waits, on its own thread before this
  // returns; otherwise perhaps before this returns, on any thread.
  virtual void QueryClient(ClientQuestions questions, AskedFrom from) = 0;
};

}  // namespace core::service
