#include "common/timer/timed_callback.h"

#include "common/timer/timed_callback_manager.h"
#include "common/timer/timed_callback_start_ticket.h"
#include "common/timer/timed_callback_starter.h"
#include "platform/ui/timer.h"

CTimedCallbackBase::~CTimedCallbackBase() = default;

CTimedCallback::CTimedCallback(TimedCallbackFunction function, DWORD periodMs)
    : m_nPeriod(periodMs), m_pfnFunction(function) {
  // A callback with static storage must be destroyed before the manager, so
  // the manager has to exist before the callback is complete.
  CTimedCallbackManager::Instance();
}

CTimedCallback::~CTimedCallback() {
  platform::KillTimer(nullptr, m_nTimerId);
  if (CTimedCallbackManager* manager = CTimedCallbackManager::Current()) manager->Unregister(this);
}

void CTimedCallback::StartTimer() {
  if (m_nTimerId != 0) {
    // A second start would otherwise leave the first timer running and its
    // entry pointing at this object after it is deleted.
    platform::KillTimer(nullptr, m_nTimerId);
    if (CTimedCallbackManager* manager = CTimedCallbackManager::Current()) manager->Unregister(this);
    m_nTimerId = 0;
  }
  m_nTimerId = platform::SetTimer(nullptr, 0, m_nPeriod, TimedCallbackTimerProc);
  if (CTimedCallbackManager* manager = CTimedCallbackManager::Current()) manager->Register(this);
}

void CTimedCallback::Fire() {
  if (m_bFired == 0 && m_pfnFunction != nullptr) {
    m_bFired = 1;
    m_pfnFunction();
  }
  delete this;
}

CTimedCallbackRepeating::CTimedCallbackRepeating(TimedCallbackFunction function, DWORD periodMs)
    : CTimedCallback(function, periodMs), m_startTicket(std::make_shared<TimedCallbackStartTicket>(this)) {}

CTimedCallbackRepeating::~CTimedCallbackRepeating() { m_startTicket->Cancel(); }

bool CTimedCallbackRepeating::Start() {
  TimedCallbackStarter starter = GetTimedCallbackStarter();
  return starter != nullptr && starter(this);
}

void CTimedCallbackRepeating::Fire() {
  if (m_pfnFunction != nullptr) m_pfnFunction();
}
