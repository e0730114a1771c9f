#include "platform/ui/gtk/vanished_windows.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>

namespace platform::ui {
namespace {

XErrorHandler g_gdkHandler = nullptr;

// The requests that only change a window and have no reply. An error for
// one on a window that no longer exists is the same, for whoever sent it,
// as the window being destroyed just after the request took effect: a
// change every client must take anyway (its DestroyNotify comes). Requests
// with a reply still fail where they are made, and go to GDK.
bool OnlyChangesAWindow(unsigned char request) {
  switch (request) {
    case X_ChangeWindowAttributes:
    case X_DestroyWindow:
    case X_DestroySubwindows:
    case X_ChangeSaveSet:
    case X_ReparentWindow:
    case X_MapWindow:
    case X_MapSubwindows:
    case X_UnmapWindow:
    case X_UnmapSubwindows:
    case X_ConfigureWindow:
    case X_ChangeProperty:
    case X_DeleteProperty:
    case X_SendEvent:
    case X_ClearArea:
      return true;
    default:
      return false;
  }
}

int OnXError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && OnlyChangesAWindow(error->request_code)) {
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
