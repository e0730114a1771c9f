// How a repeating callback reaches the user-interface thread. The request
// queue lives above this library (in the client shell), so the shell
// installs its poster here when its queue is made; until then, and in
// programs without one, a start is refused as if the queue were not running.
#pragma once

class CTimedCallbackRepeating;

// Queues a request that makes the user-interface thread call the callback's
// StartTimer; true when queued.
using TimedCallbackStarter = bool (*)(CTimedCallbackRepeating* callback);

// Installs the poster (null removes it). Any thread.
void SetTimedCallbackStarter(TimedCallbackStarter starter);
// The installed poster, or null.
TimedCallbackStarter GetTimedCallbackStarter();
