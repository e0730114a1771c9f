// IClientTransport: how a client interface's questions reach a user's client
// program. The listener pipe is one (listener_pipe_transport.h: it numbers
// and frames each question, tries it again and makes sure the client runs);
// an in-process client that answers on the asking thread is another (the
// filter's tests, the replay tool, the benchmarks). The question texts, the
// reading of the answers and the fall-backs stay the client interface's, so
// a decision runs alike over either.
//
// An in-process transport implements Ask alone: the other questions are
// answered through it by default, at once on the asking thread, and no
// client program is looked for or started (the transport is the client).
// What it says is final: nothing is tried again.
//
// Threads: any number of askers call at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/pipe/pipe_client_query.h"
#include "core/service/client/client_question.h"
#include "core/service/client/client_state.h"
#include "platform/base/win_types.h"

namespace core::service {

// The end of a question asked without waiting: its result, and on
// ClientAnswer_Answered the client's whole answer (empty otherwise).
using ClientAnswerCallback = std::function<void(ClientAnswerResult result, std::wstring answer)>;

class IClientTransport {
 public:
  virtual ~IClientTransport() = default;

  // A question its asker waits for; `request` is the body, unframed. Either
  // ClientAnswer_Answered with the client's whole answer (reply, "!", an id
  // of the transport's, "~~!") in `answer`, or why no answer came
  // (ClientAnswer_NotReached, ClientAnswer_NoAnswer) with `answer` left as
  // it was.
  virtual ClientAnswerResult Ask(std::wstring_view request, std::wstring& answer) = 0;

  // A queued question nobody waits for (a notice, a log record, a
  // connection's login); what it gives becomes its record's status and
  // reply. By default answered as a waited one.
  virtual ClientAnswerResult Post(std::wstring_view request, std::wstring& answer) { return Ask(request, answer); }

  // A question whose asker goes on and is called back with the answer exactly
  // once, on any thread, also before this returns. By default answered
  // through Ask and called back at once.
  virtual void AskAsync(std::wstring_view request, ClientAnswerCallback done);
  // AskAsync for a question given in pieces, wide or in Windows-1252
  // ("ANSI"), answered with the answer's UTF-16LE bytes. By default the
  // pieces are joined and asked through AskAsync.
  virtual void AskPiecesAsync(std::initializer_list<std::wstring_view> question, ClientAnswerBytesCallback done);
  virtual void AskAnsiAsync(std::initializer_list<std::string_view> question, ClientAnswerBytesCallback done);
  // Two questions asked at the same moment, each as AskPiecesAsync asks it
  // and ended through its own callback; a transport that can write them
  // together does (the listener pipe, on one kept connection). By default
  // asked one after the other.
  virtual void AskPiecesTogetherAsync(std::initializer_list<std::wstring_view> first, ClientAnswerBytesCallback firstDone,
                                      std::initializer_list<std::wstring_view> second,
                                      ClientAnswerBytesCallback secondDone);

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

}  // namespace core::service
