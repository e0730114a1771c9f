#include "platform/ui/gtk/ui_timeout.h"

#include <glib.h>

namespace platform::ui {
namespace {

gboolean Tick(gpointer data) {
  auto* tick = static_cast<std::function<bool()>*>(data);
  return (*tick)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void Free(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

}  // namespace

unsigned StartUiTimeout(unsigned intervalMs, std::function<bool()> tick) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, intervalMs, &Tick, new std::function<bool()>(std::move(tick)), &Free);
}

void StopUiTimeout(unsigned id) {
  if (id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

}  // namespace platform::ui
