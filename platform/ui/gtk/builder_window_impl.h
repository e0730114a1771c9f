// The GTK side of BuilderWindow, shared by its two source files.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/ui/gtk/builder_window.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace platform::ui {

struct BuilderWindow::Impl {
  GtkBuilder* builder = nullptr;
  GtkWidget* window = nullptr;
  std::map<std::string, std::function<void()>> clicks;
  // Handlers of builder_window_controls.cpp, by control id.
  std::map<std::string, std::function<void()>> changes;
  std::map<std::string, std::function<void()>> toggles;
  std::function<bool(unsigned, bool)> keyPress;
  // The control that Escape clicks (BuilderWindow::SetCancelControl); empty
  // while Escape is left to the window.
  std::string cancelId;
  bool keySignal = false;  // "key-press-event" connected
  // The close box's handler (BuilderWindow::OnClose).
  std::function<void()> onClose;
  std::optional<int> modalAnswer;
  bool closed = false;

  GObject* Find(const std::string& id) const { return gtk_builder_get_object(builder, id.c_str()); }
  // What the desktop's close does (BuilderWindow::OnClose).
  void CloseAsDesktop();
  // Escape as the window's Cancel; true when it was taken.
  bool CancelByKey();
  void ConnectKeys();
};

}  // namespace platform::ui
