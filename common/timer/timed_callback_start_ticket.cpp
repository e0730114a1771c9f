#include "common/timer/timed_callback_start_ticket.h"

#include "common/timer/timed_callback.h"

bool TimedCallbackStartTicket::StartTimer() {
  std::lock_guard guard(m_lock);
  if (m_callback == nullptr) return false;
  m_callback->StartTimer();
  return true;
}

void TimedCallbackStartTicket::Cancel() {
  std::lock_guard guard(m_lock);
  m_callback = nullptr;
}
