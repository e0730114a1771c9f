// Answers a server thread holds back. While a server answers the next
// question of the same connection, already read, the answer before it waits
// to go out in one write with that one's: one write and one wake-up of the
// asker for both. Such an answer waits only for answers being computed,
// never for a server across the network, a person or another process: work
// that is about to wait for one of those calls SendHeldAnswers first.
#pragma once

#include "platform/base/win_types.h"

namespace platform::pipe {

class PipeConnection;

// While it lives, the calling thread answers a question of `connection`,
// which may hold the answers before it: SendHeldAnswers on this thread sends
// them. Scopes nest; the innermost counts.
class AnsweringScope {
 public:
  AnsweringScope(PipeConnection& connection, DWORD sendTimeoutMs);
  ~AnsweringScope();
  AnsweringScope(const AnsweringScope&) = delete;
  AnsweringScope& operator=(const AnsweringScope&) = delete;

 private:
  friend void SendHeldAnswers();

  PipeConnection& m_connection;
  const DWORD m_sendTimeoutMs;
  AnsweringScope* const m_outer;
};

// Sends at once the answers held back for the connection whose question the
// calling thread answers; nothing when none are held or the thread answers
// no question. Costs no system call then, so it may precede every wait that
// can be long.
void SendHeldAnswers();

}  // namespace platform::pipe
