// What the client does when the X server reports an error on a window that
// another program destroyed. The tray host (a panel the member runs) owns
// the window the tray icon sits in; when it ends, GTK may unmap or destroy
// the icon's window after the server has already destroyed it with its
// host. GDK takes any error it did not expect as fatal and ends the
// process, so a member who kills the panel would end their client with it.
#pragma once

namespace platform::ui {

// Installs, over GDK's own, an X error handler that lets a BadWindow on a
// request that only changes a window (an unmap, a destroy, a property, a
// configure...) pass with a line on standard error: the window is gone,
// as if it had been destroyed just after the request. Every other error
// goes to GDK's handler, so GDK's error traps and its verdict on other
// errors stay as they were. Call on the user-interface thread once the display is open;
// a second call does nothing. Not on an X display: does nothing.
void TolerateVanishedWindows();

}  // namespace platform::ui
