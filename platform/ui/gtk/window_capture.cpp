#include "platform/ui/gtk/window_capture.h"

#include <gdk/gdkx.h>

namespace platform::ui {

unsigned long WidgetXid(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(window));
}

bool SaveWidgetScreenshot(GtkWidget* widget, const std::filesystem::path& png) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_visible(widget)) return false;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (pixels == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixels);
  return saved;
}

}  // namespace platform::ui
