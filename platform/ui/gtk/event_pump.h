// Lets the user-interface thread's windows breathe while that thread does a
// long piece of work itself: the events already waiting are handled, and
// the call returns without waiting for more. User-interface thread only.
#pragma once

namespace platform::ui {

// Handles the waiting events of the thread's main loop (window events,
// posted tasks, timers), at most `limit` of them, never waiting. Answers
// how many were handled.
int PumpPendingEvents(int limit = 1000);

}  // namespace platform::ui
