#include "platform/pipe/held_answers.h"

#include "platform/pipe/pipe_connection.h"

namespace platform::pipe {
namespace {

thread_local AnsweringScope* t_answering = nullptr;

}  // namespace

AnsweringScope::AnsweringScope(PipeConnection& connection, DWORD sendTimeoutMs)
    : m_connection(connection), m_sendTimeoutMs(sendTimeoutMs), m_outer(t_answering) {
  t_answering = this;
}

AnsweringScope::~AnsweringScope() { t_answering = m_outer; }

void SendHeldAnswers() {
  AnsweringScope* const scope = t_answering;
  // A failed write is seen again by the answer's own, which closes.
  if (scope != nullptr && scope->m_connection.HoldsAnswers()) scope->m_connection.SendHeld(scope->m_sendTimeoutMs);
}

}  // namespace platform::pipe
