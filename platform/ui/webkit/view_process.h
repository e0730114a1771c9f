// The view process: one HTML view of the client's in a process of its own,
// shown inside one of the client's windows (its GtkPlug in the window's
// GtkSocket) and driven by the client over the view's messages
// (view_message.h). The client's first message may say that the page is
// from outside (a hotspot's sign-in page): the view is then made as
// HtmlViewOptions::outsidePage says. Printing and saving happen here, as
// the member: a file the member named is written with her rights, never
// the client's.
//
// The client holds the suite's group, which a process that is not root
// cannot give up, and WebKit's helper processes inherit the groups of the
// process that starts them. So the view is started by root for the member
// without that group (or by a client that does not have it), and WebKit's
// processes are made here. The view checks that the process it connected
// to is its own user's; everything it is asked it does in the page, and
// every navigation and every "res" page it asks the client for.
#pragma once

#include <string>

namespace platform::ui {

// Connects to the client's rendezvous `token`, opens the display and
// serves until the client hangs up or the window it is shown in goes.
// The process's exit code: 0 after a normal end, 1 when it could not start.
int RunViewProcess(const std::string& token);

}  // namespace platform::ui
