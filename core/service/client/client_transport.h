// IClientTransport: how a client interface's questions reach a user's client
// program. The listener pipe is one (listener_pipe_transport.h: it numbers
// and frames each question, tries it again and makes sure the client runs);
// a client that answers on the asking thread is another (CAnsweringTransport
// below: the filter's tests, the replay tool, the benchmarks, the request
// port). The question texts, the reading of the answers and the fall-backs
// stay the client interface's, so a decision runs alike over either.
//
// Threads: any number of askers call at once.
#pragma once

#include <string>
#include <string_view>

#include "common/pipe/pipe_client_query.h"
#include "core/service/client/client_question.h"
#include "core/service/client/client_state.h"
#include "platform/base/win_types.h"

namespace core::service {

class IClientTransport {
 public:
  virtual ~IClientTransport() = default;

  // Asks `questions` from `from` (client_question.h). Each question's
  // callback runs exactly once: with ClientAnswer_Answered and the client's
  // whole answer (reply, "!", an id of the transport's, "~~!"), or with why
  // no answer came (ClientAnswer_NotReached, ClientAnswer_NoAnswer) and no
  // answer. For an asker that waits, on its own thread before this returns;
  // for any other, on any thread, perhaps before this returns.
  virtual void Ask(ClientQuestions questions, AskedFrom from) = 0;

  // A queued question nobody waits for (a notice, a log record, a
  // connection's login); what it gives becomes its record's status and
  // reply: the result, and on ClientAnswer_Answered the whole answer in
  // `answer` (left as it was otherwise). By default asked as a waited one.
  virtual ClientAnswerResult Post(std::wstring_view request, std::wstring& answer);

  // Queues `request` with the connection id and the asker's tag and returns
  // its record (keep flag false). By default served at once through Post:
  // the record comes back with its status, its reply and its done event set,
  // and holds the body as the transport got it.
  virtual PipeClientQueryPtr Queue(LONGLONG connectionId, std::wstring_view caller, std::wstring_view request);

  // True when the client program runs (starting it when needed); a
  // transport that is the client runs always.
  virtual bool EnsureClientRunning() { return true; }
  // The transport's own threads, if any: Start before the questions, Stop
  // (which ends every question still out) before it goes.
  virtual bool Start() { return true; }
  virtual void Stop() {}
  // Waits until every question asked so far has ended, queued ones
  // included, for an owner that must not drop them on its way out; false
  // when `timeoutMs` passed first. A transport that answers at once is
  // always quiet.
  virtual bool WaitQuiet(DWORD /*timeoutMs*/) { return true; }
};

// A transport that is the client: it answers every question on the asking
// thread before the call returns, whoever asks, and implements Answer
// alone. No client program is looked for or started, and what it says is
// final: nothing is tried again.
class CAnsweringTransport : public IClientTransport {
 public:
  // Each question in turn through Answer, its text joined (ANSI converted).
  void Ask(ClientQuestions questions, AskedFrom from) override;

 protected:
  // The answer to `request` (unframed), as Post gives it.
  virtual ClientAnswerResult Answer(std::wstring_view request, std::wstring& answer) = 0;
};

}  // namespace core::service
