#include "platform/ui/timer.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/thread/tick_count.h"

namespace platform {
namespace {

struct Timer {
  UINT_PTR id;
  UINT period;
  TIMERPROC proc;
  ULONGLONG due;  // GetTickCount64 of the next elapse
};

struct ThreadTimers {
  std::vector<Timer> timers;  // a thread has a handful; a scan beats a map
};

// Process-wide so that ids of timers on different threads never meet in a
// table keyed by id alone; 64 bits never wrap in practice.
std::atomic<UINT_PTR> g_nextId{1};

// Plain pointers and flags stay readable while and after the thread's
// thread-local objects are destroyed: objects with static storage that stop
// their timers at exit run after the main thread's table has gone.
thread_local ThreadTimers* t_timers = nullptr;
thread_local bool t_ended = false;

struct TimersHolder {
  bool armed = false;
  ~TimersHolder() {
    delete t_timers;
    t_timers = nullptr;
    t_ended = true;
  }
};
thread_local TimersHolder t_holder;

ThreadTimers* Table(bool create) {
  if (t_ended) return nullptr;
  if (t_timers == nullptr && create) {
    t_holder.armed = true;  // registers the holder's destructor for this thread
    t_timers = new ThreadTimers;
  }
  return t_timers;
}

Timer* FindTimer(ThreadTimers* table, UINT_PTR id) {
  if (table == nullptr) return nullptr;
  for (Timer& t : table->timers)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapseMs, TIMERPROC proc) {
  if (hwnd != nullptr) return 0;
  ThreadTimers* table = Table(true);
  // The timer is delivered through the queue's loop, so the queue must exist.
  if (table == nullptr || CurrentThreadQueueFd() < 0) return 0;
  const UINT period = std::clamp(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  const ULONGLONG due = GetTickCount64() + period;
  if (idEvent != 0) {
    if (Timer* existing = FindTimer(table, idEvent)) {
      existing->period = period;
      existing->proc = proc;
      existing->due = due;
      return idEvent;
    }
  }
  const UINT_PTR id = g_nextId.fetch_add(1, std::memory_order_relaxed);
  table->timers.push_back(Timer{id, period, proc, due});
  return id;
}

bool KillTimer(HWND hwnd, UINT_PTR idEvent) {
  if (hwnd != nullptr) return false;
  ThreadTimers* table = Table(false);
  if (table == nullptr) return false;
  auto& timers = table->timers;
  auto it = std::find_if(timers.begin(), timers.end(), [idEvent](const Timer& t) { return t.id == idEvent; });
  if (it == timers.end()) return false;
  timers.erase(it);
  return true;
}

DWORD NextTimerTimeout() {
  ThreadTimers* table = Table(false);
  if (table == nullptr || table->timers.empty()) return INFINITE;
  ULONGLONG earliest = table->timers.front().due;
  for (const Timer& t : table->timers) earliest = std::min(earliest, t.due);
  const ULONGLONG now = GetTickCount64();
  if (earliest <= now) return 0;
  return static_cast<DWORD>(std::min<ULONGLONG>(earliest - now, INFINITE - 1));
}

bool TakeDueTimerMessage(MSG* msg, UINT removeFlags) {
  ThreadTimers* table = Table(false);
  if (table == nullptr) return false;
  const ULONGLONG now = GetTickCount64();
  Timer* due = nullptr;
  for (Timer& t : table->timers)
    if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
  if (due == nullptr) return false;

  const UINT_PTR id = due->id;
  const TIMERPROC proc = due->proc;
  const DWORD time = GetTickCount();
  if (msg != nullptr) {
    *msg = MSG{};
    msg->message = WM_TIMER;
    msg->wParam = id;
    msg->lParam = reinterpret_cast<LPARAM>(proc);
    msg->time = time;
    // The procedure is bound now, as Win32 carries it in lParam: a timer
    // killed before dispatch still gets this one call.
    if (proc != nullptr) msg->task = [proc, id, time] { proc(nullptr, WM_TIMER, id, time); };
  }
  if ((removeFlags & PM_REMOVE) != 0) {
    due->due += due->period;
    if (due->due <= now) due->due = now + due->period;
  }
  return true;
}

}  // namespace platform
