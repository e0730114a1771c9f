// A repeating time-out on the user-interface thread's GLib loop, for
// windows that step through something at a pace (without blocking the
// loop in between).
#pragma once

#include <functional>

namespace platform::ui {

// Calls `tick` every `intervalMs` on the user-interface thread until it
// answers false or the time-out is stopped. The id, never 0.
unsigned StartUiTimeout(unsigned intervalMs, std::function<bool()> tick);
// Stops it; nothing for 0 or an id that ended.
void StopUiTimeout(unsigned id);

}  // namespace platform::ui
