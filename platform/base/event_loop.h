// EventLoop: the one event loop of the suite. One thread sleeps in epoll and
// wakes for what is registered with it:
//   - descriptors (AddIo): a handler is told the raw epoll events, with the
//     tag it registered;
//   - watches (ThreadReactor): code running on the loop waits for a
//     descriptor to become readable, up to a deadline;
//   - posted tasks (Post, from any thread) and timers (RunAt);
//   - parts (Part): a component that keeps its own queue or deadlines (the
//     relay's typed tasks and per-connection deadlines, say) is asked once a
//     round and says when it next needs one.
// A server's own loop is then only registrations: its listener and
// connections are descriptors, its commands are posted tasks, its clocks
// timers.
//
// While it runs, the loop is its thread's ThreadReactor and marks the thread
// a loop thread (blocking_check.h): nothing on it may wait for another
// process.
//
// One round: wait in epoll (until the earliest timer, watch deadline or
// part's due time; not at all when something is queued already; a loop told
// that an answer is due polls for a moment first, see AnswerDue), report the
// descriptors, ask each part (Part::OnRound), run the posted tasks and the
// due timers, then what asked to run at the round's end (CallAtRoundEnd),
// and only then the watch deadlines that passed (and the round-end calls
// their ends asked for): what a round asked to send goes out before any of
// its deadlines is judged, however long the round took.
//
// A loop runs on its own thread (Start), or its callers run it, one round
// at a time (RunRound): a thread that would only wait for the loop's next
// report and take it from the loop's thread waits in the loop itself, and
// the hand-off and the wake-up of a second thread are saved. One round runs
// at a time, on whichever thread calls; while it runs that thread is the
// loop's own (IsCurrent, Current, the thread's ThreadReactor), and the run
// begins with the first round and ends as a thread's run does (Quit, Stop).
//
// Threads: Post, RunAt, Wake and Quit from any thread, and RunRound from any
// but the loop's own; the descriptor calls, Watch, Unwatch and CancelTimer on
// the loop's own thread (AddIo also before Start, from the owner; the raw
// ones from any thread); Start and Stop from the owner, never from the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/answer_poll_back_off.h"
#include "platform/base/deadline_set.h"
#include "platform/base/thread_reactor.h"
#include "platform/base/unique_fd.h"

struct epoll_event;

namespace platform {

// How long epoll may sleep for a deadline `remaining` away: rounded up to
// whole milliseconds, so that a deadline less than a millisecond away is
// slept for rather than polled for; 0 when it is due.
int WaitMillisecondsFor(std::chrono::steady_clock::duration remaining);

class EventLoop final : public ThreadReactor {
 public:
  // Names one descriptor registration (or watch); 0 names none. Never
  // reused while the loop lives.
  using IoId = std::uint64_t;
  using TimerId = std::uint64_t;

  class IoHandler {
   public:
    // `events` are epoll's (EPOLLIN, EPOLLOUT, ...). May add, change and
    // remove registrations, this one too.
    virtual void OnIo(std::uint64_t tag, std::uint32_t events) = 0;

   protected:
    ~IoHandler() = default;
  };

  // A component run by the loop that keeps its own queue or clock.
  class Part {
   public:
    // On the loop's thread, before the first round.
    virtual void OnLoopStart() {}
    // Once a round, after the descriptors' reports. `idle`: the wait ran
    // out with nothing reported and nothing queued.
    virtual void OnRound(bool idle) = 0;
    // When the part next needs a round (Clock::time_point::max(): not by
    // time); asked right before the loop sleeps.
    virtual Clock::time_point NextDue() { return Clock::time_point::max(); }
    // The loop stops: before the watches end (kStopping), then once more
    // after, as the last call on the loop's thread.
    virtual void OnStopping() {}
    virtual void OnStopped() {}

   protected:
    ~Part() = default;
  };

  EventLoop() = default;
  // Stop().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the epoll set (Start does when it was not made); false, with
  // `error` saying why, when the system refuses.
  bool Open(std::string* error = nullptr);
  // Opens and starts the thread; false (with `error` saying why) when
  // either cannot be had. Again after Stop: a new run, with no registration
  // of the last one left.
  bool Start(std::string* error = nullptr);
  // Ends the run: the parts are told (OnStopping), every watch ends
  // (kStopping), the parts are told again (OnStopped), the tasks and timers
  // not yet run are dropped and the descriptors' registrations forgotten;
  // then joins the thread. Later Posts are refused until the next Start.
  void Stop();
  // Ends the run as Stop does, without waiting for it: the round under way
  // finishes first. From any thread, the loop's own too; Stop joins.
  void Quit();
  // Runs one round on the calling thread, sleeping no later than `until`
  // for its reports, for a loop that is open (Open) and has no thread of
  // its own: the first round begins the run (the parts' OnLoopStart), and a
  // round that finds the run told to quit, or whose wait fails, ends it as
  // a thread's run ends. True when a round ran; false when the run has
  // ended (a Quit: until the next Stop), the wait failed, the loop is not
  // open (Stop closes it) or runs its own thread. A second caller waits for
  // the round under way to end. The owner's Stop ends a run of rounds too,
  // waking a round that sleeps and waiting for it.
  bool RunRound(Clock::time_point until = Clock::time_point::max());
  // True from Start until the run ends.
  bool Running() const { return m_running.load(std::memory_order_acquire); }

  // Runs `task` on the loop's thread after the tasks posted before it.
  // False, with `task` dropped, when the loop does not run.
  bool Post(std::function<void()> task);
  // Runs `task` on the loop's thread once `when` has come, unless the run
  // ends first. From another thread it is posted there; the id is then 0.
  TimerId RunAt(Clock::time_point when, std::function<void()> task);
  // A timer that has not run yet does not run. On the loop's thread.
  void CancelTimer(TimerId id);
  // The loop takes a round soon: at once from another thread; from its own
  // thread it does not sleep before the next round (while it delivers a
  // round's reports there is no need: the parts and posted tasks of that
  // round come after).
  void Wake();
  // True on the loop's own thread.
  bool IsCurrent() const { return t_loop == this; }
  // The loop whose thread this is; null on other threads.
  static EventLoop* Current() { return t_loop; }

  // A part for every run; before Start. It must outlive the loop's runs.
  void AddPart(Part& part) { m_parts.push_back(&part); }
  // Counts each return from epoll's wait into `counter` (null: none).
  void CountWakeupsInto(std::atomic<std::uint64_t>* counter) { m_wakeups = counter; }

  // Registers `fd` for `events` (epoll's, EPOLLET and EPOLLONESHOT too):
  // `handler` is told with `tag`. 0 when the system refuses. The descriptor
  // stays the caller's. A one-shot registration reports once, then waits
  // for ModifyIo.
  IoId AddIo(int fd, std::uint32_t events, IoHandler& handler, std::uint64_t tag);
  // New events for a registration (a one-shot one is armed again); false
  // when the system refuses.
  bool ModifyIo(IoId id, std::uint32_t events);
  // Ends a registration: nothing more is reported for it. With kClosed, an
  // edge-triggered or spent one-shot registration is not told to epoll (the
  // close ends it); a report that a copy of the descriptor (a forked
  // child's, for a moment) still brings is ignored. kWatchedAgain is
  // kStaysOpen here: only a watch leaves its registration for the next.
  void RemoveIo(IoId id, AfterRemoval after = AfterRemoval::kStaysOpen);

  // Descriptors a part registers from any thread and names itself (it must
  // recognise a report for a registration that ended): reported to the one
  // raw handler (SetRawHandler, before Start) with their tag, below 2^63.
  // The descriptor stays the caller's; the loop keeps nothing of it, so
  // closing it is all a removal needs when it is held alone.
  void SetRawHandler(IoHandler& handler) { m_rawHandler = &handler; }
  bool AddRawIo(int fd, std::uint32_t events, std::uint64_t tag);
  bool ModifyRawIo(int fd, std::uint32_t events, std::uint64_t tag);
  void RemoveRawIo(int fd);

  // ThreadReactor. A watch is one-shot in epoll, armed again after each
  // report that leaves it in place.
  WatchId Watch(int fd, Clock::time_point deadline, Watcher& watcher) override;
  // kWatchedAgain: a watch that reported (its one-shot registration is
  // spent) leaves the registration in epoll; the next Watch of the
  // descriptor arms it again with EPOLL_CTL_MOD. Should the descriptor be
  // closed meanwhile, the close ends the registration and that Watch adds a
  // new one. kClosed as for RemoveIo.
  void Unwatch(WatchId id, AfterRemoval after = AfterRemoval::kStaysOpen) override;

  // A kept watch is a plain level-triggered registration, its deadline
  // among the watches' deadlines.
  WatchId WatchKept(int fd, Watcher& watcher) override;
  bool KeepsWatches() const override { return true; }
  void SetKeptDeadline(WatchId id, Clock::time_point deadline) override;
  bool SetKeptWrite(WatchId id, bool wantWrite) override;
  // Run after the posted tasks and due timers of the round, before its watch
  // deadlines; what they ask for in turn runs in the same round (and what
  // the deadlines' ends ask for, after them).
  bool CallAtRoundEnd(RoundEnd& callee) override;
  void CancelRoundEnd(RoundEnd& callee) override;

  // Between two pieces of a round's work, on the loop's thread (a part
  // serving a round's reports one by one calls it after each): once the
  // round has run for the slice's length (SetSliceLength), what the round
  // asked to send so far goes out (the round-end calls) and the kept
  // watches whose input came meanwhile are reported. A long round (one
  // user's burst) then holds another's question and answer for a slice, not
  // for the rest of the round. A kept watch served so is not reported again
  // from the round's own wait: level-triggered, what is still unread comes
  // in the next round.
  void ServeSlice();
  // ServeSlice in two steps, for a part that takes more into its round at
  // a slice: SliceDue says whether the round has run for the slice's length
  // since the last slice (and starts the next one); ServeDueSlice then
  // serves it. `takeReports`: instead of the kept watches alone, every
  // report that came since the round's wait is delivered as the wait's own
  // are (connections, listeners, watches), so that another user's step
  // that turned ready meanwhile is served in this round; the part's handler
  // must then place what it is told in the round's work, as OnRound does.
  // While the round's own reports are still delivered (a slice taken from a
  // handler), the kept watches alone are served: the rest of the wait's
  // batch could hold a report that a take would make stale.
  bool SliceDue();
  void ServeDueSlice(bool takeReports);
  // How long a round runs before ServeSlice serves; zero: at every call.
  void SetSliceLength(Clock::duration length) { m_sliceLength = length; }
  // The loop's latest reading of the clock, on the loop's thread: made as
  // each round's wait returns and at every slice check (SliceDue) since, so
  // never older than the piece of work in progress. For a time that may be
  // a little early and needs no reading of its own: the base of a deadline
  // seconds away, or a look at deadlines that the next round catches up
  // with (a deadline is then met a little late, never early).
  Clock::time_point RecentNow() const { return m_recentNow; }
  static constexpr Clock::duration kSliceLength = std::chrono::milliseconds(1);

  // ThreadReactor: before the loop next sleeps it polls for the answer, for
  // at most the length SetAnswerPoll gave (none by default). The poll ends
  // as soon as anything of the loop's is reported, and yields the processor
  // between its looks: a thread that must answer and runs on this processor
  // is never kept from it. Polls that end with no report, or with one that
  // came late (the processor lent to others meanwhile), more often than in
  // time (a client slower than the poll, a busy machine) are taken ever more
  // seldom.
  void AnswerDue() override { m_answerDue = true; }
  // On the loop's thread, or before Start.
  void SetAnswerPoll(Clock::duration length) { m_answerPoll = length; }

  // For tests: the watches in place (on the loop's thread).
  std::size_t WatchCount() const { return m_watchCount; }

 private:
  struct Slot {
    std::uint32_t generation = 0;
    bool inUse = false;
    bool isWatch = false;
    bool armed = false;  // may still report (a one-shot one that reported is not)
    bool kept = false;   // a kept watch (WatchKept)
    bool sliced = false;  // a kept watch also in the slices' epoll set
    std::uint64_t servedInRound = 0;  // the round whose slice last reported it
    int fd = -1;
    std::uint32_t events = 0;
    IoHandler* handler = nullptr;
    std::uint64_t tag = 0;
    Watcher* watcher = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
  };

  // Makes the calling thread the loop's own while it lives (a caller's
  // round, or the end of a callers' run), then gives back what it was.
  class CallerScope;

  void Run();
  // One round's wait and work (see the header comment); false when the
  // wait failed.
  bool Round(Clock::time_point until);
  IoId Register(int fd, std::uint32_t events, Slot filled);
  bool SpentWatch(int fd) const { return fd >= 0 && static_cast<std::size_t>(fd) < m_spentWatch.size() && m_spentWatch[fd]; }
  void SetSpentWatch(int fd, bool spent);
  Slot* Find(std::uint64_t id);
  void Release(std::uint64_t id, bool tellEpoll);
  void Report(std::uint64_t key, std::uint32_t events);
  bool RunPosted();
  void RunDueTimers();
  void ExpireWatchDeadlines();
  void RunRoundEnds();
  void EndRun();
  int WaitMilliseconds();
  // Waits for the round's reports as Run does, polling first when an
  // answer is due (see AnswerDue); `timeout` is updated to the wait made.
  int WaitForReports(epoll_event* events, int& timeout);
  int WaitOrPoll(epoll_event* events, int& timeout);
  // Polls for up to `length`: the count of reports, 0 when none came;
  // `inTime` says whether they came within that length.
  int PollForAnswer(epoll_event* events, Clock::duration length, bool& inTime);
  // Puts a new kept watch in the slices' set too (made with the first).
  void AddToSlices(Slot& slot, WatchId id);
  void ServeSlicedWatches();
  // Delivers the reports that came since the round's wait (ServeDueSlice).
  void TakeReports();

  UniqueFd m_epoll;
  // The kept watches alone, level-triggered: what ServeSlice asks without
  // taking the round's other reports.
  UniqueFd m_slices;
  Clock::duration m_sliceLength = kSliceLength;
  Clock::time_point m_sliceStart{};
  Clock::time_point m_recentNow = Clock::now();  // see RecentNow
  std::uint64_t m_round = 0;  // counts the waits: a slot's servedInRound is never 0
  bool m_inRoundEnds = false;
  bool m_inSlice = false;  // a slice is served: what it calls takes none of its own
  UniqueFd m_wake;
  // Another thread's Wake writes m_wake only while the loop sleeps or is
  // about to (m_sleeping, set before the wait's last look at m_wakeAsked);
  // one that finds the loop awake leaves m_wakeAsked instead, which keeps
  // the loop's next wait from sleeping. A write to a loop that runs its
  // round anyway is a system call for nothing. Both are cleared when a
  // wait returns: the round after it takes whatever the wakes were for.
  std::atomic<bool> m_sleeping{false};
  std::atomic<bool> m_wakeAsked{false};
  Clock::duration m_answerPoll = Clock::duration::zero();
  bool m_answerDue = false;
  // Which due answers are polled for.
  AnswerPollBackOff m_pollBackOff;
  std::thread m_thread;
  // Held through a caller's round (RunRound) and a caller's run's end.
  std::mutex m_rounds;
  // A caller's round sleeps no later than this (max: the thread's rounds).
  Clock::time_point m_roundUntil = Clock::time_point::max();
  // A run of callers' rounds began since the last Stop: its epoll set goes.
  bool m_roundsBegan = false;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_quit{false};
  std::atomic<std::uint64_t>* m_wakeups = nullptr;
  std::vector<Part*> m_parts;
  IoHandler* m_rawHandler = nullptr;

  std::mutex m_lock;  // the two below
  std::vector<std::function<void()>> m_tasks;
  // m_tasks holds something: set under m_lock, read without it, so that a
  // round with nothing posted (most of them) takes no lock for it. A post
  // the loop does not see yet wakes it anyway.
  std::atomic<bool> m_hasTasks{false};
  bool m_accepting = false;

  // The loop thread's own (the owner's before Start).
  std::vector<std::function<void()>> m_runningTasks;
  bool m_selfWoken = false;
  // While the descriptors' reports of a round are delivered: the parts and
  // the posted tasks run after them anyway, so a Wake needs no extra round.
  bool m_reporting = false;
  std::vector<RoundEnd*> m_roundEnds;  // a cancelled one is null
  bool m_ending = false;  // no new watch from here on
  std::vector<Slot> m_slots;
  std::vector<std::uint32_t> m_freeSlots;
  // Descriptors whose spent one-shot registration a watch left in epoll
  // (Unwatch with kWatchedAgain), by number; an entry may outlive the
  // descriptor (its close is not told here), so it is only a hint that a
  // Watch tries first.
  std::vector<bool> m_spentWatch;
  std::size_t m_watchCount = 0;
  DeadlineSet<WatchId> m_watchDeadlines;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> m_timers;
  std::map<TimerId, Clock::time_point> m_timerWhen;
  TimerId m_nextTimer = 1;

  static inline thread_local EventLoop* t_loop = nullptr;
};

}  // namespace platform
