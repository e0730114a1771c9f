// The loop rule, checked: a thread that owns sockets (an event loop's) never
// makes a call that can wait for another process, such as a waited question
// to a user's client. Such a wait stalls every connection of the loop, and a
// question whose answer that same loop carries waits until it times out.
//
// A loop marks its thread with LoopThreadScope while it runs; a thread that
// publishes a ThreadReactor (thread_reactor.h) counts as one too, so code in
// another module that the loop calls is covered through the reactor the host
// hands it. Calls that can block say so with AssertMayBlock.
//
// The check is on in the test programs (tests/testkit turns it on for every
// one) and aborts there, naming the call; a service never turns it on, so it
// costs one relaxed load there and never stops one.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/base/thread_reactor.h"

namespace platform {

class LoopThreadScope {
 public:
  LoopThreadScope() { ++t_depth; }
  ~LoopThreadScope() { --t_depth; }
  LoopThreadScope(const LoopThreadScope&) = delete;
  LoopThreadScope& operator=(const LoopThreadScope&) = delete;

  // True on a thread that runs an event loop now.
  static bool OnLoopThread() { return t_depth > 0 || ThreadReactor::Current() != nullptr; }

 private:
  static inline thread_local int t_depth = 0;
};

// Turns the check on or off for the whole program (off at first).
inline std::atomic<bool> g_blockingCheckOn{false};
inline void SetBlockingCheck(bool on) { g_blockingCheckOn.store(on, std::memory_order_relaxed); }

// Says that the calling thread is about to make a call that can wait for
// another process; `what` names it ("waited client question").
inline void AssertMayBlock(const char* what) {
  if (!g_blockingCheckOn.load(std::memory_order_relaxed) || !LoopThreadScope::OnLoopThread()) return;
  std::fprintf(stderr, "blocking call on an event-loop thread: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
