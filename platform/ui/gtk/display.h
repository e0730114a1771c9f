// The desktop the client's windows go to: GTK on the X display that the
// session names, when there is one. A client started without a display runs
// headless: windows are not made and boxes go to the log instead.
#pragma once

namespace platform::ui {

// Opens the display for GTK on the calling thread, which must be the
// user-interface thread (the one that runs the dispatcher). `programName`
// becomes the windows' class name. False, with nothing opened, when there
// is no display to open, or when the module gate (module_gate.h) is not
// what GLib's loader calls; the answer is kept.
bool OpenDisplay(const char* programName);
// True once OpenDisplay succeeded.
bool HasDisplay();

}  // namespace platform::ui
