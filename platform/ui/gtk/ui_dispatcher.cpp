#include "platform/ui/gtk/ui_dispatcher.h"

#include <algorithm>
#include <condition_variable>

#include "platform/thread/message_queue.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/timer.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <glib.h>

namespace platform::ui {
namespace {

std::atomic<UiDispatcher*> g_current{nullptr};

// How many queued messages one turn of the loop takes from the thread's
// message queue before window events get their turn.
constexpr unsigned kMessagesPerTurn = 64;

struct TaskSource {
  GSource base;
  UiDispatcher* owner;
};

struct QueueSource {
  GSource base;
  gpointer fdTag;
  UiDispatcher* owner;
};

gint TimeoutForGlib(DWORD ms) { return ms == INFINITE ? -1 : static_cast<gint>(std::min<DWORD>(ms, G_MAXINT)); }

}  // namespace

struct DispatcherSourceFuncs {
  static gboolean TaskPrepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<TaskSource*>(source)->owner->HasPostedTasks();
  }
  static gboolean TaskCheck(GSource* source) { return reinterpret_cast<TaskSource*>(source)->owner->HasPostedTasks(); }
  static gboolean TaskDispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<TaskSource*>(source)->owner->RunPostedTasks();
    return G_SOURCE_CONTINUE;
  }

  static gboolean QueuePrepare(GSource*, gint* timeout) {
    const DWORD next = NextTimerTimeout();
    *timeout = TimeoutForGlib(next);
    return next == 0;
  }
  static gboolean QueueCheck(GSource* source) {
    auto* queue = reinterpret_cast<QueueSource*>(source);
    return (g_source_query_unix_fd(source, queue->fdTag) & G_IO_IN) != 0 || NextTimerTimeout() == 0;
  }
  static gboolean QueueDispatch(GSource* source, GSourceFunc, gpointer) {
    auto* queue = reinterpret_cast<QueueSource*>(source);
    const PumpResult result = ProcessPendingMessages(kMessagesPerTurn);
    if (result.quit) queue->owner->Quit(result.exitCode);
    return G_SOURCE_CONTINUE;
  }
};

namespace {

GSourceFuncs g_taskFuncs = {DispatcherSourceFuncs::TaskPrepare, DispatcherSourceFuncs::TaskCheck,
                            DispatcherSourceFuncs::TaskDispatch, nullptr, nullptr, nullptr};
GSourceFuncs g_queueFuncs = {DispatcherSourceFuncs::QueuePrepare, DispatcherSourceFuncs::QueueCheck,
                             DispatcherSourceFuncs::QueueDispatch, nullptr, nullptr, nullptr};

}  // namespace

struct UiDispatcher::Sources {
  GMainContext* context = nullptr;
  bool pushed = false;
  GSource* tasks = nullptr;
  GSource* queue = nullptr;
};

UiDispatcher::UiDispatcher(bool defaultContext) : m_sources(std::make_unique<Sources>()) {
  m_threadId = std::this_thread::get_id();
  if (defaultContext) {
    m_sources->context = g_main_context_ref(g_main_context_default());
  } else {
    m_sources->context = g_main_context_new();
    g_main_context_push_thread_default(m_sources->context);
    m_sources->pushed = true;
  }
  g_main_context_acquire(m_sources->context);

  auto* tasks = reinterpret_cast<TaskSource*>(g_source_new(&g_taskFuncs, sizeof(TaskSource)));
  tasks->owner = this;
  m_sources->tasks = &tasks->base;
  // A task may run a modal loop (a dialog); tasks posted meanwhile still run.
  g_source_set_can_recurse(m_sources->tasks, TRUE);
  g_source_attach(m_sources->tasks, m_sources->context);

  const int fd = CurrentThreadQueueFd();
  if (fd >= 0) {
    auto* queue = reinterpret_cast<QueueSource*>(g_source_new(&g_queueFuncs, sizeof(QueueSource)));
    queue->owner = this;
    queue->fdTag = g_source_add_unix_fd(&queue->base, fd, G_IO_IN);
    m_sources->queue = &queue->base;
    g_source_set_can_recurse(m_sources->queue, TRUE);
    g_source_attach(m_sources->queue, m_sources->context);
  }
}

void UiDispatcher::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_lock);
    m_closed = true;
    dropped.swap(m_tasks);
  }
  dropped.clear();  // outside the lock: a dropped RunAndWait task wakes its caller
}

std::size_t UiDispatcher::Pending() const {
  std::lock_guard lock(m_lock);
  return m_tasks.size();
}

UiDispatcher::~UiDispatcher() {
  UiDispatcher* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  Close();
  for (GSource* source : {m_sources->tasks, m_sources->queue}) {
    if (source == nullptr) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_release(m_sources->context);
  if (m_sources->pushed) g_main_context_pop_thread_default(m_sources->context);
  g_main_context_unref(m_sources->context);
}

UiDispatcher* UiDispatcher::Current() { return g_current.load(); }

void UiDispatcher::SetCurrent(UiDispatcher* dispatcher) { g_current.store(dispatcher); }

bool UiDispatcher::IsUiThread() const { return std::this_thread::get_id() == m_threadId; }

bool UiDispatcher::Post(std::function<void()> task) {
  if (!task) return false;
  {
    std::lock_guard lock(m_lock);
    if (m_closed) return false;
    m_tasks.push_back(std::move(task));
  }
  g_main_context_wakeup(m_sources->context);
  return true;
}

namespace {

// Shared by a RunAndWait caller and its posted task. The task's copy marks
// it finished when it is destroyed, whether it ran or was dropped.
struct WaitState {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool ran = false;
};

struct FinishMark {
  std::shared_ptr<WaitState> state;
  explicit FinishMark(std::shared_ptr<WaitState> s) : state(std::move(s)) {}
  FinishMark(const FinishMark&) = delete;
  ~FinishMark() {
    std::lock_guard lock(state->lock);
    state->done = true;
    state->finished.notify_all();
  }
};

}  // namespace

bool UiDispatcher::RunAndWait(std::function<void()> task) {
  if (!task) return false;
  if (IsUiThread()) {
    task();
    return true;
  }
  auto state = std::make_shared<WaitState>();
  auto mark = std::make_shared<FinishMark>(state);
  const bool posted = Post([task = std::move(task), mark = std::move(mark)]() mutable {
    task();
    std::lock_guard lock(mark->state->lock);
    mark->state->ran = true;
  });
  if (!posted) return false;  // the lambda and its mark are gone already
  std::unique_lock lock(state->lock);
  state->finished.wait(lock, [&] { return state->done; });
  return state->ran;
}

void UiDispatcher::PumpUntil(const std::function<bool()>& done) {
  while (!done() && !m_quit.load()) g_main_context_iteration(m_sources->context, TRUE);
}

void UiDispatcher::Wake() { g_main_context_wakeup(m_sources->context); }

int UiDispatcher::Run() {
  while (!m_quit.load()) g_main_context_iteration(m_sources->context, TRUE);
  return m_exitCode.load();
}

void UiDispatcher::Quit(int exitCode) {
  m_exitCode.store(exitCode);
  m_quit.store(true);
  g_main_context_wakeup(m_sources->context);
}

bool UiDispatcher::HasPostedTasks() {
  std::lock_guard lock(m_lock);
  return !m_tasks.empty();
}

void UiDispatcher::RunPostedTasks() {
  // One at a time from the shared queue, so that a task that runs a nested
  // loop lets the later ones run there in their order.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(m_lock);
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
  }
}

}  // namespace platform::ui
