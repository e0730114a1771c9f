// The view process: one HTML view of the client's in a process of its own,
// shown inside one of the client's windows (its GtkPlug in the window's
// GtkSocket) and driven by the client over the view's messages
// (view_message.h). The client's first message may say that the page is
// from outside (a hotspot's sign-in page): the view is then made as
// HtmlViewOptions::outsidePage says; or that this process only writes
// files (Writer): it then shows nothing and takes SaveFile jobs alone.
//
// Who runs it, and where its channel comes from: platform/launch/
// view_start.h. A view of the client's own pages runs as the suite's view
// account and is handed its channel by root; it is not the member's to
// trace, and neither are WebKit's processes, which it starts. An outside
// page's view and a file writer run as the member, so a file she named is
// written with her rights, never the client's. The channel is the
// process's descriptor 3: the end of a socket pair whose other end the
// client holds, so whoever speaks on it is the client.
//
// A PDF the client asks for is printed into a private folder of the
// process's own and sent back whole; the client has it written.
#pragma once

namespace platform::ui {

// The channel's descriptor in the view process.
inline constexpr int kViewChannelDescriptor = 3;

// Takes `channel` (a connected Unix stream socket), opens the display, says
// hello and serves until the client hangs up or the window it is shown in
// goes. The process's exit code: 0 after a normal end, 1 when it could not
// start.
int RunViewProcess(int channel);

}  // namespace platform::ui
