#include "platform/base/event_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/base/blocking_check.h"

namespace platform {
namespace {

constexpr int kMaxEvents = 256;
constexpr std::uint64_t kWakeKey = 0;  // no registration has key 0
// Set in the keys of raw registrations (see SetRawHandler); a slot's
// generation never reaches it.
constexpr std::uint64_t kRawBit = std::uint64_t{1} << 63;
constexpr std::uint32_t kGenerationMask = 0x7fffffffu;
// The longest sleep; a wait that ends for nothing costs little.
constexpr int kLongestWaitMs = 60'000;
// A registration's key: its slot (from 1) and the slot's generation, so
// that a report for a registration that ended never reaches a later one.
std::uint64_t KeyOf(std::uint32_t index, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | (index + 1);
}

}  // namespace

int WaitMillisecondsFor(std::chrono::steady_clock::duration remaining) {
  if (remaining <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > kLongestWaitMs ? kLongestWaitMs : static_cast<int>(ms);
}

class EventLoop::CallerScope {
 public:
  explicit CallerScope(EventLoop& loop) : m_outerLoop(t_loop), m_outerReactor(ThreadReactor::Current()) {
    t_loop = &loop;
    SetCurrent(&loop);
  }
  ~CallerScope() {
    SetCurrent(m_outerReactor);
    t_loop = m_outerLoop;
  }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  EventLoop* const m_outerLoop;
  ThreadReactor* const m_outerReactor;
  const LoopThreadScope m_loopThread;
};

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Open(std::string* error) {
  if (m_epoll) return true;
  const auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    m_epoll.Reset();
    return false;
  };
  // The wake-up descriptor lives as long as the loop: another thread may
  // still wake a loop that stopped, and must never write into a descriptor
  // that a later open was given.
  if (!m_wake) m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake) return fail("eventfd");
  m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!m_epoll) return fail("epoll_create1");
  epoll_event event{};
  // Edge-triggered: every write reports once, so the counter is never read
  // (no read per wake-up); it cannot fill up at one per write.
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &event) != 0) return fail("epoll_ctl");
  return true;
}

bool EventLoop::Start(std::string* error) {
  // A caller's round under way holds it: the loop runs already.
  std::unique_lock rounds(m_rounds, std::try_to_lock);
  if (!rounds.owns_lock() || m_thread.joinable() || m_running.load()) {
    if (error != nullptr) *error = "the loop runs already";
    return false;
  }
  if (!Open(error)) return false;
  {
    std::lock_guard guard(m_lock);
    m_accepting = true;
  }
  m_quit.store(false);
  m_ending = false;
  m_running.store(true, std::memory_order_release);
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    std::lock_guard guard(m_lock);
    m_accepting = false;
    m_running.store(false);
    if (error != nullptr) *error = std::string("thread: ") + e.what();
    return false;
  }
  return true;
}

void EventLoop::Quit() {
  m_quit.store(true);
  if (IsCurrent()) {
    m_selfWoken = true;
    return;
  }
  if (m_wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof(one));
  }
}

void EventLoop::Stop() {
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) return;
    Quit();
    m_thread.join();
  } else {
    // Callers' rounds: never from one of them (it holds m_rounds).
    if (IsCurrent()) return;
    // Wakes a round that sleeps; the lock waits for it to end.
    Quit();
    std::lock_guard rounds(m_rounds);
    if (m_running.load()) {
      const CallerScope scope(*this);
      EndRun();
      m_running.store(false, std::memory_order_release);
    }
    m_quit.store(false);
    if (!std::exchange(m_roundsBegan, false)) return;
  }
  // A later run starts afresh: a new epoll set, nothing of this run's
  // registrations left in it.
  m_epoll.Reset();
  m_slices.Reset();
}

bool EventLoop::RunRound(Clock::time_point until) {
  if (IsCurrent()) return false;
  std::lock_guard rounds(m_rounds);
  if (m_thread.joinable()) return false;
  const CallerScope scope(*this);
  if (!m_running.load()) {
    // A run that a Quit ended stays ended until Stop; one that Stop ended,
    // until the owner opens the loop again.
    if (m_quit.load() || !m_epoll) return false;
    {
      std::lock_guard guard(m_lock);
      m_accepting = true;
    }
    m_ending = false;
    m_roundsBegan = true;
    m_running.store(true, std::memory_order_release);
    for (Part* part : m_parts) part->OnLoopStart();
  }
  const bool ran = !m_quit.load(std::memory_order_relaxed) && Round(until);
  if (ran && !m_quit.load(std::memory_order_relaxed)) return true;
  EndRun();
  m_running.store(false, std::memory_order_release);
  return ran;
}

bool EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard guard(m_lock);
    if (!m_accepting) return false;
    m_tasks.push_back(std::move(task));
    m_hasTasks.store(true);
  }
  Wake();
  return true;
}

EventLoop::TimerId EventLoop::RunAt(Clock::time_point when, std::function<void()> task) {
  if (!IsCurrent()) {
    Post([this, when, task = std::move(task)]() mutable { RunAt(when, std::move(task)); });
    return 0;
  }
  if (m_ending) return 0;
  const TimerId id = m_nextTimer++;
  m_timers.emplace(std::make_pair(when, id), std::move(task));
  m_timerWhen.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  const auto it = m_timerWhen.find(id);
  if (it == m_timerWhen.end()) return;
  m_timers.erase({it->second, id});
  m_timerWhen.erase(it);
}

void EventLoop::Wake() {
  if (IsCurrent()) {
    if (!m_reporting) m_selfWoken = true;
    return;
  }
  if (!m_wake) return;
  // A wake asked already is written by whoever asked it, or seen by the
  // loop before it sleeps; an awake loop sees this one so (see m_sleeping).
  if (m_wakeAsked.exchange(true) || !m_sleeping.load()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof(one));
}

EventLoop::IoId EventLoop::Register(int fd, std::uint32_t events, Slot filled) {
  if (fd < 0 || !m_epoll) return 0;
  if (m_freeSlots.empty()) {
    m_freeSlots.push_back(static_cast<std::uint32_t>(m_slots.size()));
    m_slots.emplace_back();
  }
  const std::uint32_t index = m_freeSlots.back();
  Slot& slot = m_slots[index];
  const std::uint32_t generation = (slot.generation + 1) & kGenerationMask;
  const std::uint64_t key = KeyOf(index, generation);
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  // A watch's spent registration of this descriptor is armed again with the
  // new key; when the descriptor was closed meanwhile (its number may be
  // another's now), there is none any more and a new one is added.
  const bool again = filled.isWatch && SpentWatch(fd) && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) == 0;
  SetSpentWatch(fd, false);
  if (!again && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  m_freeSlots.pop_back();
  filled.generation = generation;
  filled.inUse = true;
  filled.armed = true;
  filled.fd = fd;
  filled.events = events;
  slot = filled;
  return key;
}

void EventLoop::SetSpentWatch(int fd, bool spent) {
  if (fd < 0) return;
  const auto index = static_cast<std::size_t>(fd);
  if (index >= m_spentWatch.size()) {
    if (!spent) return;
    m_spentWatch.resize(index + 1, false);
  }
  m_spentWatch[index] = spent;
}

EventLoop::Slot* EventLoop::Find(std::uint64_t id) {
  const std::uint64_t index = (id & 0xffffffffu) - 1;
  if ((id & 0xffffffffu) == 0 || index >= m_slots.size()) return nullptr;
  Slot& slot = m_slots[index];
  if (!slot.inUse || slot.generation != static_cast<std::uint32_t>(id >> 32)) return nullptr;
  return &slot;
}

void EventLoop::Release(std::uint64_t id, bool tellEpoll) {
  Slot* slot = Find(id);
  if (slot == nullptr) return;
  if (tellEpoll && m_epoll) ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, slot->fd, nullptr);
  // Always told: a copy of the descriptor elsewhere would keep it there.
  if (slot->sliced && m_slices) ::epoll_ctl(m_slices.Get(), EPOLL_CTL_DEL, slot->fd, nullptr);
  if (slot->isWatch) {
    --m_watchCount;
    if (slot->deadline != Clock::time_point::max()) m_watchDeadlines.erase({slot->deadline, id});
  }
  const std::uint32_t generation = slot->generation;
  *slot = Slot{};
  slot->generation = generation;
  m_freeSlots.push_back(static_cast<std::uint32_t>((id & 0xffffffffu) - 1));
}

EventLoop::IoId EventLoop::AddIo(int fd, std::uint32_t events, IoHandler& handler, std::uint64_t tag) {
  Slot slot;
  slot.handler = &handler;
  slot.tag = tag;
  return Register(fd, events, slot);
}

bool EventLoop::ModifyIo(IoId id, std::uint32_t events) {
  Slot* slot = Find(id);
  if (slot == nullptr) return false;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, slot->fd, &event) != 0) return false;
  slot->events = events;
  slot->armed = true;
  return true;
}

void EventLoop::RemoveIo(IoId id, AfterRemoval after) {
  if (after != AfterRemoval::kClosed) return Release(id, true);
  const Slot* slot = Find(id);
  if (slot == nullptr) return;
  // Armed and level-triggered, it could still report until the close.
  const bool quiet = (slot->events & EPOLLET) != 0 || !slot->armed;
  Release(id, !quiet);
}

bool EventLoop::AddRawIo(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag | kRawBit;
  return m_epoll && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::ModifyRawIo(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag | kRawBit;
  return m_epoll && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::RemoveRawIo(int fd) {
  if (m_epoll) ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

ThreadReactor::WatchId EventLoop::Watch(int fd, Clock::time_point deadline, Watcher& watcher) {
  if (!IsCurrent() || m_ending) return 0;
  Slot slot;
  slot.isWatch = true;
  slot.watcher = &watcher;
  slot.deadline = deadline;
  const WatchId id = Register(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, slot);
  if (id == 0) return 0;
  ++m_watchCount;
  if (deadline != Clock::time_point::max()) m_watchDeadlines.emplace(deadline, id);
  return id;
}

ThreadReactor::WatchId EventLoop::WatchKept(int fd, Watcher& watcher) {
  if (!IsCurrent() || m_ending) return 0;
  Slot slot;
  slot.isWatch = true;
  slot.kept = true;
  slot.watcher = &watcher;
  const WatchId id = Register(fd, EPOLLIN | EPOLLRDHUP, slot);
  if (id == 0) return 0;
  ++m_watchCount;
  AddToSlices(*Find(id), id);
  return id;
}

void EventLoop::AddToSlices(Slot& slot, WatchId id) {
  // Without it the watch is reported by the rounds alone.
  if (!m_slices) m_slices.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!m_slices) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  slot.sliced = ::epoll_ctl(m_slices.Get(), EPOLL_CTL_ADD, slot.fd, &event) == 0;
}

void EventLoop::ServeSlice() {
  if (SliceDue()) ServeDueSlice(false);
}

bool EventLoop::SliceDue() {
  if (!IsCurrent() || m_ending || m_inRoundEnds || m_inSlice) return false;
  const Clock::time_point now = Clock::now();
  m_recentNow = now;
  if (now - m_sliceStart < m_sliceLength) return false;
  m_sliceStart = now;
  return true;
}

void EventLoop::ServeDueSlice(bool takeReports) {
  m_inSlice = true;
  RunRoundEnds();
  if (takeReports && !m_reporting) {
    TakeReports();
  } else {
    ServeSlicedWatches();
  }
  m_inSlice = false;
}

void EventLoop::TakeReports() {
  epoll_event events[kMaxEvents];
  const int count = ::epoll_wait(m_epoll.Get(), events, kMaxEvents, 0);
  if (count <= 0) return;
  // A wait of its own: a kept watch that a slice read before it is
  // reported again for what came since.
  ++m_round;
  // As the round's own: the parts and posted tasks of the round come after.
  m_reporting = true;
  for (int i = 0; i < count && !m_quit.load(std::memory_order_relaxed); ++i) {
    // The wake-up descriptor needs no read (see Open); what a wake that
    // came meanwhile was for is queued, and taken before the loop sleeps.
    if (events[i].data.u64 != kWakeKey) Report(events[i].data.u64, events[i].events);
  }
  m_reporting = false;
}

void EventLoop::ServeSlicedWatches() {
  if (!m_slices || m_watchCount == 0) return;
  epoll_event events[kMaxEvents];
  const int count = ::epoll_wait(m_slices.Get(), events, kMaxEvents, 0);
  for (int i = 0; i < count; ++i) {
    // Gone when an earlier one's report ended it.
    Slot* slot = Find(events[i].data.u64);
    if (slot == nullptr || !slot->kept) continue;
    slot->servedInRound = m_round;
    slot->watcher->OnWatch(Watcher::Why::kReady);
  }
}

void EventLoop::SetKeptDeadline(WatchId id, Clock::time_point deadline) {
  Slot* slot = Find(id);
  if (slot == nullptr || !slot->kept || slot->deadline == deadline) return;
  const Clock::time_point before = std::exchange(slot->deadline, deadline);
  MoveDeadline(m_watchDeadlines, id, before, deadline);
}

bool EventLoop::SetKeptWrite(WatchId id, bool wantWrite) {
  Slot* slot = Find(id);
  if (slot == nullptr || !slot->kept) return false;
  const std::uint32_t events = EPOLLIN | EPOLLRDHUP | (wantWrite ? std::uint32_t{EPOLLOUT} : 0u);
  return slot->events == events || ModifyIo(id, events);
}

bool EventLoop::CallAtRoundEnd(RoundEnd& callee) {
  if (!IsCurrent() || m_ending) return false;
  m_roundEnds.push_back(&callee);
  return true;
}

void EventLoop::CancelRoundEnd(RoundEnd& callee) {
  for (RoundEnd*& each : m_roundEnds) {
    if (each == &callee) each = nullptr;
  }
}

void EventLoop::RunRoundEnds() {
  m_inRoundEnds = true;
  // By index: a call may add others (run in this round too) or cancel some.
  for (std::size_t i = 0; i < m_roundEnds.size(); ++i) {
    if (RoundEnd* callee = std::exchange(m_roundEnds[i], nullptr)) callee->OnRoundEnd();
  }
  m_roundEnds.clear();
  m_inRoundEnds = false;
}

void EventLoop::Unwatch(WatchId id, AfterRemoval after) {
  if (after != AfterRemoval::kWatchedAgain) return RemoveIo(id, after);
  const Slot* slot = Find(id);
  if (slot == nullptr) return;
  // Still armed, it could report under a key that no longer names it (or a
  // later registration's, never: keys are not reused), and a later watch
  // would not know; it ends as any other does.
  if (slot->armed || !slot->isWatch) return Release(id, true);
  const int fd = slot->fd;
  Release(id, false);
  SetSpentWatch(fd, true);
}

void EventLoop::Report(std::uint64_t key, std::uint32_t events) {
  if ((key & kRawBit) != 0) {
    if (m_rawHandler != nullptr) m_rawHandler->OnIo(key & ~kRawBit, events);
    return;
  }
  // Gone when an earlier report of this round ended it.
  Slot* slot = Find(key);
  if (slot == nullptr) return;
  // Read by a slice of this round after the wait took its report: what
  // came since is reported again by the next wait.
  if (slot->kept && slot->servedInRound == m_round) return;
  if ((slot->events & EPOLLONESHOT) != 0) slot->armed = false;
  if (!slot->isWatch) {
    slot->handler->OnIo(slot->tag, events);
    return;
  }
  slot->watcher->OnWatch(Watcher::Why::kReady);
  // Still watched (a part of what it waits for came): armed again.
  slot = Find(key);
  if (slot == nullptr || slot->armed) return;
  epoll_event event{};
  event.events = slot->events;
  event.data.u64 = key;
  if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, slot->fd, &event) == 0) slot->armed = true;
}

bool EventLoop::RunPosted() {
  if (!m_hasTasks.load()) return false;
  {
    std::lock_guard guard(m_lock);
    m_hasTasks.store(false);
    if (m_tasks.empty()) return false;
    m_runningTasks.swap(m_tasks);
  }
  for (auto& task : m_runningTasks) task();
  m_runningTasks.clear();
  return true;
}

void EventLoop::RunDueTimers() {
  if (m_timers.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
    auto first = m_timers.begin();
    std::function<void()> task = std::move(first->second);
    m_timerWhen.erase(first->first.second);
    m_timers.erase(first);
    task();
  }
}

void EventLoop::ExpireWatchDeadlines() {
  if (m_watchDeadlines.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!m_watchDeadlines.empty() && m_watchDeadlines.begin()->first <= now) {
    const WatchId id = m_watchDeadlines.begin()->second;
    Slot* slot = Find(id);
    Watcher* watcher = slot->watcher;
    if (slot->kept) {
      // It stays, with no deadline until one is set again.
      m_watchDeadlines.erase(m_watchDeadlines.begin());
      slot->deadline = Clock::time_point::max();
    } else {
      Unwatch(id);
    }
    watcher->OnWatch(Watcher::Why::kDeadline);
  }
}

int EventLoop::WaitMilliseconds() {
  if (m_selfWoken || m_quit.load(std::memory_order_relaxed) || m_hasTasks.load()) return 0;
  Clock::time_point next = m_roundUntil;
  if (!m_watchDeadlines.empty() && m_watchDeadlines.begin()->first < next) next = m_watchDeadlines.begin()->first;
  if (!m_timers.empty() && m_timers.begin()->first.first < next) next = m_timers.begin()->first.first;
  for (Part* part : m_parts) {
    const Clock::time_point due = part->NextDue();
    if (due < next) next = due;
  }
  if (m_selfWoken) return 0;  // a part asked for a round while answering
  if (next == Clock::time_point::max()) return -1;
  // Compared first: a part that wants a round at once may say min().
  const Clock::time_point now = Clock::now();
  return next <= now ? 0 : WaitMillisecondsFor(next - now);
}

int EventLoop::WaitForReports(epoll_event* events, int& timeout) {
  const int count = WaitOrPoll(events, timeout);
  m_sleeping.store(false);
  // Read, not only cleared: a wake cleared here is ordered before the
  // round that takes what it was for.
  m_wakeAsked.exchange(false);
  return count;
}

int EventLoop::WaitOrPoll(epoll_event* events, int& timeout) {
  if (timeout != 0) {
    // From here on another thread's Wake writes; one made before leaves
    // its mark, read after this store (both sequentially consistent, so
    // that at least one side sees the other).
    m_sleeping.store(true);
    if (m_wakeAsked.load()) timeout = 0;
  }
  if (std::exchange(m_answerDue, false) && timeout != 0 && m_answerPoll > Clock::duration::zero()) {
    if (m_pollBackOff.PollThisOne()) {
      bool inTime = false;
      // Never past what the wait itself would end at.
      const Clock::duration length =
          timeout < 0 ? m_answerPoll : std::min<Clock::duration>(m_answerPoll, std::chrono::milliseconds(timeout));
      const int count = PollForAnswer(events, length, inTime);
      m_pollBackOff.Note(inTime);
      if (count != 0) return count;
      // The poll took its time: what is due by now is waited for.
      timeout = WaitMilliseconds();
    }
  }
  return ::epoll_wait(m_epoll.Get(), events, kMaxEvents, timeout);
}

int EventLoop::PollForAnswer(epoll_event* events, Clock::duration length, bool& inTime) {
  const Clock::time_point until = Clock::now() + length;
  for (;;) {
    const int count = ::epoll_wait(m_epoll.Get(), events, kMaxEvents, 0);
    // A report that came only after the poll's length (the processor was
    // lent to others meanwhile) is a miss for the backing off: the machine
    // has no processor to spare.
    inTime = count > 0 && Clock::now() < until;
    if (count > 0 || (count < 0 && errno != EINTR)) return count;
    if (m_quit.load(std::memory_order_relaxed) || Clock::now() >= until) return 0;
    // The client that answers may be waiting for this very processor.
    ::sched_yield();
  }
}

void EventLoop::EndRun() {
  for (Part* part : m_parts) part->OnStopping();
  {
    std::lock_guard guard(m_lock);
    m_accepting = false;
  }
  // What was posted until here still runs (a part's end may post); no new
  // watch is taken from here on.
  RunPosted();
  m_ending = true;
  m_roundEnds.clear();  // their owners hear kStopping next
  for (std::uint32_t index = 0; index < m_slots.size(); ++index) {
    Slot& slot = m_slots[index];
    if (!slot.inUse || !slot.isWatch) continue;
    Watcher* watcher = slot.watcher;
    Unwatch(KeyOf(index, slot.generation));
    watcher->OnWatch(Watcher::Why::kStopping);
  }
  for (Part* part : m_parts) part->OnStopped();
  // Dropped with the run: what the ends posted, the timers and the
  // descriptors' registrations (the descriptors stay their owners').
  {
    std::lock_guard guard(m_lock);
    m_tasks.clear();
    m_hasTasks.store(false);
  }
  m_timers.clear();
  m_timerWhen.clear();
  m_watchDeadlines.clear();
  m_freeSlots.clear();
  m_spentWatch.clear();  // the next run has a new epoll set
  for (std::uint32_t index = 0; index < m_slots.size(); ++index) {
    const std::uint32_t generation = m_slots[index].generation;
    m_slots[index] = Slot{};
    m_slots[index].generation = generation;
    m_freeSlots.push_back(index);
  }
  m_watchCount = 0;
}

void EventLoop::Run() {
  t_loop = this;
  SetCurrent(this);
  const LoopThreadScope loopThread;
  for (Part* part : m_parts) part->OnLoopStart();
  while (!m_quit.load(std::memory_order_relaxed)) {
    if (!Round(Clock::time_point::max())) break;
  }
  EndRun();
  m_running.store(false, std::memory_order_release);
  SetCurrent(nullptr);
  t_loop = nullptr;
}

bool EventLoop::Round(Clock::time_point until) {
  epoll_event events[kMaxEvents];
  m_roundUntil = until;
  int timeout = WaitMilliseconds();
  m_selfWoken = false;
  const int count = WaitForReports(events, timeout);
  if (m_wakeups != nullptr) m_wakeups->fetch_add(1, std::memory_order_relaxed);
  if (count < 0 && errno != EINTR) return false;
  ++m_round;
  m_sliceStart = Clock::now();
  m_recentNow = m_sliceStart;
  m_reporting = true;
  for (int i = 0; i < count && !m_quit.load(std::memory_order_relaxed); ++i) {
    const std::uint64_t key = events[i].data.u64;
    // The wake-up descriptor needs no read (see Open).
    if (key == kWakeKey) continue;
    Report(key, events[i].events);
  }
  m_reporting = false;
  const bool idle = count == 0 && timeout != 0;
  for (Part* part : m_parts) part->OnRound(idle);
  RunPosted();
  RunDueTimers();
  // What this round asked for is written before any deadline is judged:
  // a question asked here whose deadline passed while the round ran (a
  // thread held up on a loaded machine) went out whole, and ends waiting
  // for its answer, as any other past its deadline, not unsent.
  RunRoundEnds();
  ExpireWatchDeadlines();
  // What the deadlines' ends asked for in turn.
  RunRoundEnds();
  return true;
}

}  // namespace platform
