// ThreadReactor: the event loop that the calling thread runs, offered to
// other code on that thread, so that it can wait for a descriptor on this
// loop rather than hand the wait to a thread of its own and be woken back.
// A loop publishes itself for its own thread while it runs; code that finds
// no reactor (Current() is null) carries on its own way.
//
// Every call, and every report to a watcher, is on the reactor's own thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

class ThreadReactor {
 public:
  using Clock = std::chrono::steady_clock;
  // Names one watch; 0 names none.
  using WatchId = std::uint64_t;

  class Watcher {
   public:
    enum class Why : std::uint8_t {
      kReady,     // readable or hung up; the watch stays until Unwatch
      kDeadline,  // the watch's deadline passed; the watch is gone
      kStopping,  // the reactor stops; the watch is gone
    };
    // May call Unwatch and Watch, and may delete the watcher.
    virtual void OnWatch(Why why) = 0;

   protected:
    ~Watcher() = default;
  };

  // Watches `fd` (level-triggered) for input and hang-up until Unwatch, the
  // deadline or the reactor's stop. The descriptor stays the caller's, and
  // `watcher` must outlive the watch. 0 when refused (a reactor on its way
  // out, or the system refusing): nothing is then reported.
  virtual WatchId Watch(int fd, Clock::time_point deadline, Watcher& watcher) = 0;
  // What the caller does with a descriptor once its watch (or a loop's
  // registration of it) ends, which decides what the system is told. A
  // reactor that cannot use the hint treats each as kStaysOpen.
  enum class AfterRemoval : std::uint8_t {
    // It stays open, perhaps to be watched elsewhere: the system drops its
    // interest in it now.
    kStaysOpen,
    // Closed right after by a caller that holds it alone (close-on-exec,
    // never duplicated): closing it ends the system's interest in it, so a
    // reactor may leave that to the close and save the call.
    kClosed,
    // Kept open to be watched on this reactor again (a kept connection
    // between two transactions): a reactor may leave the system's
    // registration in place, spent, and arm it again with the next Watch of
    // the same descriptor, one call instead of two.
    kWatchedAgain,
  };

  // Ends a watch: nothing more is reported for it, not even what was already
  // collected. The descriptor is not closed; `after` says what becomes of
  // it. A watch that ended is ignored.
  virtual void Unwatch(WatchId id, AfterRemoval after = AfterRemoval::kStaysOpen) = 0;

  // A kept watch, for a descriptor watched across many waits (a kept
  // connection carrying one transaction after another): registered once and
  // left armed, level-triggered, so that no wait costs a call. kReady comes
  // whenever input or hang-up is there (or room to write, while
  // SetKeptWrite asked for it), for as long as the watch lasts: the watcher
  // reads what is there, and an unread rest reports again. kDeadline when
  // the deadline set with SetKeptDeadline passes: the watch stays, with no
  // deadline. kStopping: the watch is gone. Unwatch ends it. 0 when refused, or when this reactor has no such watch: the caller
  // then watches each wait with Watch.
  virtual WatchId WatchKept(int /*fd*/, Watcher& /*watcher*/) { return 0; }
  // Whether this reactor has kept watches (WatchKept may still refuse one).
  virtual bool KeepsWatches() const { return false; }
  // The kept watch's deadline (max(): none).
  virtual void SetKeptDeadline(WatchId /*id*/, Clock::time_point /*deadline*/) {}
  // Whether room to write is reported too; false when the system refuses.
  virtual bool SetKeptWrite(WatchId /*id*/, bool /*wantWrite*/) { return false; }

  // A question this thread has just sent is answered within moments as a
  // rule (a client on this machine that answers at once): the reactor may
  // look for the answer for a moment before it next sleeps, rather than
  // sleep and be woken for it. A hint; a reactor may ignore it.
  virtual void AnswerDue() {}

  // Work that gathers what one round asked for and does it once (the
  // questions of a round written together).
  class RoundEnd {
   public:
    virtual void OnRoundEnd() = 0;

   protected:
    ~RoundEnd() = default;
  };
  // Calls `callee` once, after what the reactor reports and runs in this
  // round and before it sleeps again. False when this reactor does not
  // offer it (a reactor with kept watches offers it, and refuses only on
  // its way out): the caller does its work at once. The callee must outlive
  // the call or cancel it.
  virtual bool CallAtRoundEnd(RoundEnd& /*callee*/) { return false; }
  virtual void CancelRoundEnd(RoundEnd& /*callee*/) {}

  // The reactor that the calling thread runs, or null.
  static ThreadReactor* Current() { return t_current; }

  // Publishes `reactor` (null: none) for the calling thread while it lives,
  // then what was there before. For code in another module than the loop
  // (a plug-in handed the reactor by its host): each module keeps its own
  // Current().
  class Scope {
   public:
    explicit Scope(ThreadReactor* reactor) : m_previous(t_current) { t_current = reactor; }
    ~Scope() { t_current = m_previous; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ThreadReactor* m_previous;
  };

 protected:
  ThreadReactor() = default;
  ~ThreadReactor() = default;
  // For a loop, on its own thread: publishes `reactor` (null: none).
  static void SetCurrent(ThreadReactor* reactor) { t_current = reactor; }

 private:
  static inline thread_local ThreadReactor* t_current = nullptr;
};

}  // namespace platform
