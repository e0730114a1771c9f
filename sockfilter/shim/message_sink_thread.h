// The program's message sink (sockfilter/sink/message_sink.h), on a thread
// of its own that the program never sees: it binds the program's socket in
// its user's sink folder (platform/sink) and serves the user's client's
// broadcasts until the program ends.
//
// It starts with the program's first connect to an internet address, not
// when the library is loaded: a program that never connects has nothing
// to drop or reload, and most programs never do. A program of root, or one
// whose uids differ (a set-uid program), gets none: no client of a user
// may act on it.
#pragma once

namespace sockfilter {

// Starts the sink when it has not been started in this process; cheap
// after the first call. Called from the connect hook.
void StartMessageSink();

// The program closed `fd`, or put another file at its number: when it is
// the sink's socket or folder, the sink lets it go without touching the
// number again (its thread ends). Called by the close and dup hooks.
void MessageSinkDescriptorGone(int fd);

// In a forked child: the parent's sink thread does not exist here, so its
// socket is closed, and the child's own sink starts at its next connect.
void MessageSinkAfterFork();

}  // namespace sockfilter
