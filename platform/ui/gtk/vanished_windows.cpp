#include "platform/ui/gtk/vanished_windows.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>

namespace platform::ui {
namespace {

XErrorHandler g_gdkHandler = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
  const bool goneAlready = error->error_code == BadWindow &&
                           (error->request_code == X_UnmapWindow || error->request_code == X_DestroyWindow);
  if (goneAlready) {
    std::fprintf(stderr, "X: window 0x%lx was gone already (request %u)\n", error->resourceid,
                 static_cast<unsigned>(error->request_code));
    return 0;
  }
  return g_gdkHandler != nullptr ? g_gdkHandler(display, error) : 0;
}

}  // namespace

void TolerateVanishedWindows() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || g_gdkHandler != nullptr) return;
  g_gdkHandler = XSetErrorHandler(OnXError);
}

}  // namespace platform::ui
