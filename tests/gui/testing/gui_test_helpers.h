// Small tools of the GUI tests: the display, dispatcher and bundle every
// test program sets up, commands run beside the loop, waits on the
// user-interface thread's loop with a generous limit, the screenshots'
// folder, and controls found by their template id among the open windows.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/gtk/display.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"
#include "platform/ui/gtk/window_capture.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace guitest {

// The suite's one bound on a wait, reached only by a test that fails.
inline constexpr auto kLimit = testkit::kWaitLimit;

// The display (tests/gui/run_gui_test.sh makes one) and this thread's
// message queue, as the client opens them; false without a display.
inline bool OpenTestDisplay() {
  if (!platform::ui::OpenDisplay("ksd")) return false;
  platform::PeekMessage(nullptr, PM_NOREMOVE);
  return true;
}
inline constexpr const char* kNoDisplay = "no display: run under tests/gui/run_gui_test.sh";

// The en-US bundle of the resource modules in `folder`, made the current
// module.
inline void UseBundle(const char* folder) {
  platform::resources::SetModuleSearchFolder(folder);
  platform::resources::SetCurrentModule(platform::resources::ResourceModule::Load("ksdloc_en-US"));
}

// A dispatcher for this thread (the user-interface thread of the test),
// made the current one; StopDispatcher ends it.
inline platform::ui::UiDispatcher* StartDispatcher() {
  auto* dispatcher = new platform::ui::UiDispatcher();
  platform::ui::UiDispatcher::SetCurrent(dispatcher);
  return dispatcher;
}
inline void StopDispatcher(platform::ui::UiDispatcher*& dispatcher) {
  platform::ui::UiDispatcher::SetCurrent(nullptr);
  delete dispatcher;
  dispatcher = nullptr;
}

// The output of a command, its trailing line end dropped.
inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Waits for a shown window of that exact title and answers its X id; empty
// when none showed within two minutes. A search is tried again when it
// failed: xdotool walks the window tree and gives up (BadWindow) when a
// window goes away under it, which the toolkit's own short-lived windows do
// at any time. Blocks: call it beside the loop (another thread, or
// WhileLooping).
inline std::string WaitForWindow(const std::string& title) {
  return Output("timeout 120 sh -c \"until xdotool search --sync --onlyvisible --name '^" + title +
                "$'; do :; done\" | head -n1");
}

inline std::filesystem::path ShotsFolder() {
  const char* shots = std::getenv("KS_GUI_SHOTS");
  std::filesystem::path folder = shots != nullptr ? std::filesystem::path(shots) : testkit::TestRoot() / "shots";
  std::filesystem::create_directories(folder);
  return folder;
}

// Turns the loop until `done` or the limit; the answer of `done`.
inline bool PumpFor(const std::function<bool()>& done) {
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  const auto until = std::chrono::steady_clock::now() + kLimit;
  // A tick wakes the loop for what no event reports (a window's state).
  const unsigned tick = platform::ui::StartUiTimeout(50, [] { return true; });
  dispatcher->PumpUntil([&] { return done() || std::chrono::steady_clock::now() > until; });
  platform::ui::StopUiTimeout(tick);
  return done();
}

// Turns the loop while `work` (a command that talks to the display) runs
// on a thread of its own.
inline void WhileLooping(const std::function<void()>& work) {
  bool finished = false;
  platform::ui::UiDispatcher* dispatcher = platform::ui::UiDispatcher::Current();
  std::thread worker([&] {
    work();
    dispatcher->RunAndWait([&] { finished = true; });
  });
  PumpFor([&] { return finished; });
  worker.join();
}

// Turns the loop for about `ms` so that a shown window paints before its
// picture is taken (nothing is asserted about the time).
inline void LetPaint(int ms = 800) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  PumpFor([&] { return std::chrono::steady_clock::now() > until; });
}

// The widget with template id `id` inside `root`, or null.
inline GtkWidget* FindById(GtkWidget* root, const char* id) {
  if (GTK_IS_BUILDABLE(root)) {
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(root));
    if (name != nullptr && g_strcmp0(name, id) == 0) return root;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindById(GTK_WIDGET(c->data), id);
  g_list_free(children);
  return found;
}

// The visible top-level window that holds a control of template id `id`.
inline GtkWidget* VisibleWindowWith(const char* id) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (gtk_widget_get_visible(window) && FindById(window, id) != nullptr) found = window;
  }
  g_list_free(windows);
  return found;
}

// The text of a visible window's label, entry or large-text button's caption
// of template id `id`.
inline std::string VisibleText(const char* id) {
  GtkWidget* window = VisibleWindowWith(id);
  GtkWidget* control = window != nullptr ? FindById(window, id) : nullptr;
  if (control == nullptr) return {};
  if (platform::ui::IsLargeTextButton(G_OBJECT(control))) {
    return platform::text::WideToUtf8(platform::ui::LargeTextButtonCaption(G_OBJECT(control)));
  }
  if (GTK_IS_LABEL(control)) return gtk_label_get_text(GTK_LABEL(control));
  if (GTK_IS_ENTRY(control)) return gtk_entry_get_text(GTK_ENTRY(control));
  return {};
}

inline unsigned long XidOf(GtkWidget* window) { return window != nullptr ? platform::ui::WidgetXid(window) : 0; }

// Keys typed into the window through the X server, as a member types them.
inline void TypeInto(unsigned long xid, const std::string& xdotoolKeys) {
  WhileLooping([&] { Output("xdotool windowfocus --sync " + std::to_string(xid) + " " + xdotoolKeys); });
}

}  // namespace guitest
