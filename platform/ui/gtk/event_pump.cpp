#include "platform/ui/gtk/event_pump.h"

#include "platform/ui/gtk/ui_dispatcher.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <glib.h>

namespace platform::ui {

int PumpPendingEvents(int limit) {
  int handled = 0;
  while (handled < limit && g_main_context_pending(nullptr) != FALSE) {
    // A quit asked meanwhile belongs to the loop below this one.
    if (UiDispatcher* dispatcher = UiDispatcher::Current(); dispatcher != nullptr && dispatcher->QuitRequested()) break;
    g_main_context_iteration(nullptr, FALSE);
    ++handled;
  }
  return handled;
}

}  // namespace platform::ui
