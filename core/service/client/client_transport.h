// IClientTransport: another way for a client interface's questions to reach
// a user's client program than the listener pipe: an in-process client that
// answers on the asking thread (the filter's tests, the replay tool, the
// benchmarks). The question texts, the reading of the answers and the
// fall-backs stay the client interface's, so a decision runs as it would
// against the real client.
//
// A client interface with a transport hands it every question it asks, the
// waited and the queued ones; its pipe and worker thread are not used, and
// no client program is looked for or started (the transport is the client).
// What the transport says is final: nothing is tried again.
//
// Threads: any number of askers call at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/service/client/client_state.h"

namespace core::service {

// The end of a question asked without waiting: as QueryClient's result, and
// on ClientAnswer_Answered the client's whole answer (empty otherwise).
using ClientAnswerCallback = std::function<void(ClientAnswerResult result, std::wstring answer)>;

class IClientTransport {
 public:
  virtual ~IClientTransport() = default;

  // A question its asker waits for; `request` is the body, unframed. No
  // message id is drawn for it: a draw reseeds the C library's generator and
  // would cost an in-process question more than its answer. Either
  // ClientAnswer_Answered with the client's whole answer (reply, "!", an id
  // of the transport's, "~~!") in `answer`, or why no answer came
  // (ClientAnswer_NotReached, ClientAnswer_NoAnswer).
  virtual ClientAnswerResult Ask(std::wstring_view request, std::wstring& answer) = 0;

  // A queued question nobody waits for (a notice, a log record, a
  // connection's login); what it gives becomes its record's status and
  // reply. By default answered as a waited one.
  virtual ClientAnswerResult Post(std::wstring_view request, std::wstring& answer) { return Ask(request, answer); }

  // A question whose asker goes on and is called back with the answer exactly
  // once, on any thread, also before this returns. By
  // default answered through Ask and called back at once: an in-process
  // client that answers on the asking thread needs nothing more.
  virtual void AskAsync(std::wstring_view request, ClientAnswerCallback done) {
    std::wstring answer;
    const ClientAnswerResult result = Ask(request, answer);
    done(result, result == ClientAnswer_Answered ? std::move(answer) : std::wstring());
  }
};

}  // namespace core::service
