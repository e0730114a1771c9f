// Dispatching the calling thread's messages while it waits.
//
// ThreadMessagePump empties the queue once. PumpingWait is the wait that
// owners of workers use on a thread that must keep its windows and posted
// tasks going: it sleeps until the awaited condition holds or a message
// arrives, dispatches what came and sleeps again, so it never spins a core.
#pragma once

#include "platform/sync/event.h"

// Removes, translates and dispatches every queued message of the calling
// thread. False when it meets WM_QUIT (which it removes), true once the
// queue is empty.
bool ThreadMessagePump();

// Sleeps until `awaited` is set (WaitFor::Set; an auto-reset event is
// consumed) or clear (WaitFor::Cleared), dispatching the calling thread's
// messages meanwhile. Gives up when `giveUp` (optional) is set first. A quit
// message met on the way is kept and posted again when the wait ends, so the
// caller's own message loop still sees it. True when the awaited condition
// held; false when it gave up or the wait failed.
bool PumpingWait(platform::Event& awaited, platform::WaitFor what, platform::Event* giveUp = nullptr);
