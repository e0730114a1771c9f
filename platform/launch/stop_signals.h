// How a program that runs until it is told to stop takes the stop: SIGTERM
// (systemd, the core ending a client) and SIGINT (a terminal), taken by one
// thread that waits for them rather than by a handler that could interrupt
// any thread at any point.
#pragma once

namespace platform::launch {

// Blocks the stop signals in the calling thread. Called before the program
// starts any thread: every thread inherits the mask, so the signals reach
// WaitForStopSignal and never a thread of a library.
void BlockStopSignals();

// Waits until a stop signal comes; they must have been blocked first.
void WaitForStopSignal();

}  // namespace platform::launch
