// The link between a thread's message queue and the waits that also watch it.
//
// A thread's message queue (platform/thread) owns a descriptor that is
// readable while the queue holds input. The queue registers it here for its
// own thread when it is made and clears it when the thread ends, so that
// WaitForAnyOrInput can add it to its poll set without depending on the queue.
#pragma once

namespace platform {

// Registers the calling thread's input descriptor; -1 clears it.
void SetCurrentThreadInputFd(int fd);
// The calling thread's input descriptor, or -1 when it has no message queue.
int CurrentThreadInputFd();

}  // namespace platform
