// System threads with the Win32 handle rules the worker classes expect: a
// thread can be made suspended, its id is known before it runs, it can be
// waited for with a time-out, and it keeps an exit code.
//
// Who joins: nobody has to. A ThreadHandle is shared; the thread keeps its
// own state alive while it runs. WaitForThread joins the thread once it has
// ended, so after WAIT_OBJECT_0 the thread is gone from the process. When the
// last handle is dropped, a thread that has ended (or was never resumed; it
// then ends without running its body) is joined, and a thread that is still
// running is detached and cleans up after itself when its body returns. A
// thread that drops its own last handle detaches itself. No path leaves a
// thread behind that nobody will reap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/base/win_types.h"

namespace platform {

class SystemThread;
using ThreadHandle = std::shared_ptr<SystemThread>;

// Starts a thread that runs `body` and ends with its result as exit code.
// With `suspended` the thread waits until ResumeThread. The thread exists and
// its id is known when this returns. `stackSize` 0 takes the default. Null
// when the thread cannot be made.
ThreadHandle CreateSystemThread(std::function<DWORD()> body, bool suspended, std::size_t stackSize = 0);

// The thread's 32-bit id (as GetCurrentThreadId on that thread); 0 for null.
DWORD GetThreadId(const ThreadHandle& thread);
// Lets a suspended thread run. The previous suspend count (1 or 0), or
// 0xFFFFFFFF for a null handle.
DWORD ResumeThread(const ThreadHandle& thread);
// Waits up to `ms` for the thread to end. WAIT_OBJECT_0 (the thread has ended
// and is joined), WAIT_TIMEOUT, or WAIT_FAILED for a null handle.
DWORD WaitForThread(const ThreadHandle& thread, DWORD ms);
// True while the thread may still run its body: it was resumed and its body
// has not returned. False for a null handle, a thread never resumed (it will
// never run its body) and a thread whose body has returned.
bool IsThreadRunning(const ThreadHandle& thread);
// The body's result, or STILL_ACTIVE while it runs. False for a null handle.
bool GetExitCodeThread(const ThreadHandle& thread, DWORD* exitCode);
// Best effort: maps the THREAD_PRIORITY_* value to a nice value of the thread.
// Raising it needs a privilege that an ordinary user lacks; that refusal is
// ignored and the call still succeeds. False for a null handle, an unknown
// value or a thread that has gone.
bool SetThreadPriority(const ThreadHandle& thread, int priority);
// The last value given to SetThreadPriority (THREAD_PRIORITY_NORMAL at
// first); THREAD_PRIORITY_ERROR_RETURN for a null handle.
int GetThreadPriority(const ThreadHandle& thread);

// For tests: while an object of this class lives, CreateSystemThread called
// on the same thread fails as if the system had no room for another thread.
class ScopedThreadCreationFailure {
 public:
  ScopedThreadCreationFailure();
  ~ScopedThreadCreationFailure();
  ScopedThreadCreationFailure(const ScopedThreadCreationFailure&) = delete;
  ScopedThreadCreationFailure& operator=(const ScopedThreadCreationFailure&) = delete;
};

}  // namespace platform
