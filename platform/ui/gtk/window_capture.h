// What tools and tests see of a shown GTK window: its X window id and its
// pixels. For the windows of this folder; includes GTK.
#pragma once

#include <filesystem>

#include <gtk/gtk.h>

namespace platform::ui {

// The X window id of a realized widget's window; 0 before it is shown.
unsigned long WidgetXid(GtkWidget* widget);
// The widget's window as a PNG file; false when it is not shown.
bool SaveWidgetScreenshot(GtkWidget* widget, const std::filesystem::path& png);

}  // namespace platform::ui
