#include "platform/ui/gtk/display.h"

#include "platform/ui/gtk/module_gate.h"
#include "platform/ui/gtk/vanished_windows.h"

#include <gtk/gtk.h>

#include <cstdio>

#include <atomic>
#include <mutex>

namespace platform::ui {
namespace {
std::atomic<bool> g_hasDisplay{false};
std::once_flag g_opened;
}  // namespace

bool OpenDisplay(const char* programName) {
  std::call_once(g_opened, [programName] {
    // GTK loads the modules the member's settings name while it opens the
    // display: without the gate, no display.
    if (!ModuleGateActive()) {
      std::fprintf(stderr, "the module gate is not in place: no display opened\n");
      return;
    }
    if (programName != nullptr) g_set_prgname(programName);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return;
    TolerateVanishedWindows();
    g_hasDisplay.store(true);
  });
  return g_hasDisplay.load();
}

bool HasDisplay() { return g_hasDisplay.load(); }

}  // namespace platform::ui
