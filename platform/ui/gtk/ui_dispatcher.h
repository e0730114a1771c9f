// The user-interface thread's dispatcher: the one road by which any thread
// hands work to the thread that owns the windows.
//
// That thread runs a GLib main loop (GTK's, when a display is there; a plain
// one for a client without a display). The dispatcher also pumps the
// thread's Win32-style message queue and thread timers
// (platform/ui/message_loop.h) from that loop, so the message windows and
// timers the thread owns keep working under it.
//
// Posted tasks run in posting order on the user-interface thread, also while
// a modal dialog runs its own loop there (the dispatcher's sources may
// recurse). Nothing here waits on the user-interface thread from the
// user-interface thread: RunAndWait runs the task at once there, and
// PumpUntil keeps the loop turning while it waits.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::ui {

class UiDispatcher {
 public:
  // Binds to the calling thread, which becomes the user-interface thread.
  // With `defaultContext` (the program's own thread) the loop is GLib's
  // default main context, which GTK uses; otherwise (a test's extra thread)
  // a new context made the thread's default.
  explicit UiDispatcher(bool defaultContext = true);
  // On the user-interface thread. Refuses posts from then on and drops the
  // tasks still waiting without running them (a RunAndWait caller then gets
  // false).
  ~UiDispatcher();
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  // The process's dispatcher, made known by its owner once it exists; null
  // before and after.
  static UiDispatcher* Current();
  static void SetCurrent(UiDispatcher* dispatcher);

  // Queues `task` for the user-interface thread; any thread. False for an
  // empty task or once the dispatcher is shutting down (the task is then
  // dropped unrun).
  bool Post(std::function<void()> task);
  // Runs `task` on the user-interface thread and waits for it: at once when
  // called there, else by posting it. False when it was not run (empty
  // task, or the dispatcher stopped before it ran); the caller never waits
  // past the dispatcher's end.
  bool RunAndWait(std::function<void()> task);

  // User-interface thread: turns the loop (tasks, messages, timers, window
  // events) until `done` answers true or Quit is asked. Another thread that
  // makes `done` true calls Wake.
  void PumpUntil(const std::function<bool()>& done);
  // Wakes the loop so that a PumpUntil looks at its condition again.
  void Wake();

  // User-interface thread: runs the loop until Quit; answers the exit code.
  int Run();
  // Ends Run (any thread); also WM_QUIT taken from the thread's message
  // queue ends it. Posts after Quit are still accepted until destruction.
  void Quit(int exitCode);
  bool QuitRequested() const { return m_quit.load(); }

  bool IsUiThread() const;

  // Refuses posts from now on and drops the tasks still waiting, unrun, so
  // that no thread stays blocked in RunAndWait. The shut-down calls it
  // before it waits for worker threads that may be asking the
  // user-interface thread for something. Any thread.
  void Close();
  // Tasks waiting to run.
  std::size_t Pending() const;

 private:
  struct Sources;
  void RunPostedTasks();
  bool HasPostedTasks();

  std::unique_ptr<Sources> m_sources;
  mutable std::mutex m_lock;
  std::deque<std::function<void()>> m_tasks;
  bool m_closed = false;
  std::atomic<bool> m_quit{false};
  std::atomic<int> m_exitCode{0};
  std::thread::id m_threadId;

  friend struct DispatcherSourceFuncs;
};

}  // namespace platform::ui
