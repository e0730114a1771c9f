// IClientQuery: the one thing a list fetch needs of the user's client: put a
// question and get the whole answer. The content lists (bad words, private
// data, search engines) depend on nothing more.
#pragma once

#include <string>
#include <string_view>

#include "core/service/client/client_state.h"

namespace core::service {

class IClientQuery {
 public:
  virtual ~IClientQuery() = default;
  // Asks `request` (the question text, unframed) and waits. On
  // ClientAnswer_Answered `answer` holds the client's whole answer (reply,
  // "!", id, "~~!"); otherwise it is left as it was.
  virtual ClientAnswerResult QueryClient(std::wstring_view request, std::wstring& answer) = 0;
};

}  // namespace core::service
