// The hold that a queued start request keeps on a repeating callback. The
// callback makes one ticket and every start request shares it; deleting the
// callback cancels the ticket, so a request that runs later finds nothing to
// start instead of a freed callback.
#pragma once

#include <mutex>

class CTimedCallbackRepeating;

class TimedCallbackStartTicket {
 public:
  explicit TimedCallbackStartTicket(CTimedCallbackRepeating* callback) : m_callback(callback) {}
  TimedCallbackStartTicket(const TimedCallbackStartTicket&) = delete;
  TimedCallbackStartTicket& operator=(const TimedCallbackStartTicket&) = delete;

  // On the user-interface thread: the callback's StartTimer, when the
  // callback still exists. False when it was deleted before the request ran.
  bool StartTimer();

  // The callback's destructor: every later StartTimer does nothing. A
  // StartTimer running on another thread finishes first.
  void Cancel();

 private:
  std::mutex m_lock;
  CTimedCallbackRepeating* m_callback;
};
