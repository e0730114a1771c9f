// The posting half of the user-interface requests: an empty object that a
// caller makes on its stack, whose operations queue a request for the
// user-interface thread and return at once. Any thread.
#pragma once

class CTimedCallbackRepeating;

class UIServicesProxy {
 public:
  // Queues a request that starts the callback's timer on the user-interface
  // thread. True when queued; false when the request queue is not running
  // (the timer is then never started) or the callback is null.
  bool RunTimedCallback(CTimedCallbackRepeating* callback);
};
