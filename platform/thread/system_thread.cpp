#include "platform/thread/system_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "platform/sync/event.h"
#include "platform/thread/current_thread.h"

namespace platform {
namespace {

thread_local int t_failCreations = 0;

// What the thread and its handles share.
struct ThreadCore {
  std::mutex mutex;
  std::condition_variable cv;
  bool published = false;  // tid is known
  bool resumed = false;
  bool cancelled = false;  // every handle was dropped before the thread was resumed
  DWORD tid = 0;
  std::function<DWORD()> body;
  Event ended;
  std::atomic<bool> finished{false};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
};

void* ThreadEntry(void* arg) noexcept {
  std::shared_ptr<ThreadCore> core;
  {
    auto* box = static_cast<std::shared_ptr<ThreadCore>*>(arg);
    core = std::move(*box);
    delete box;
  }
  std::function<DWORD()> body;
  {
    std::unique_lock lock(core->mutex);
    core->tid = GetCurrentThreadId();
    core->published = true;
    core->cv.notify_all();
    core->cv.wait(lock, [&] { return core->resumed; });
    if (!core->cancelled) body = std::move(core->body);
    core->body = nullptr;
  }
  DWORD code = 0;
  if (body) {
    code = body();
    // What the body captured goes before anybody learns that the thread ended.
    body = nullptr;
  }
  core->exitCode = code;
  core->finished = true;
  core->ended.Set();
  return nullptr;
}

bool NiceFor(int priority, int* nice) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: *nice = 19; return true;
    case THREAD_PRIORITY_LOWEST: *nice = 10; return true;
    case THREAD_PRIORITY_BELOW_NORMAL: *nice = 5; return true;
    case THREAD_PRIORITY_NORMAL: *nice = 0; return true;
    case THREAD_PRIORITY_ABOVE_NORMAL: *nice = -5; return true;
    case THREAD_PRIORITY_HIGHEST: *nice = -10; return true;
    case THREAD_PRIORITY_TIME_CRITICAL: *nice = -20; return true;
    default: return false;
  }
}

}  // namespace

class SystemThread {
 public:
  SystemThread(std::shared_ptr<ThreadCore> core, pthread_t thread) : m_core(std::move(core)), m_thread(thread) {}

  ~SystemThread() {
    bool cancelled = false;
    {
      std::lock_guard lock(m_core->mutex);
      if (!m_core->resumed) {
        m_core->cancelled = true;
        m_core->resumed = true;
        cancelled = true;
        m_core->cv.notify_all();
      }
    }
    std::lock_guard lock(m_joinMutex);
    if (m_joined) return;
    if (pthread_equal(pthread_self(), m_thread)) {
      pthread_detach(m_thread);
    } else if (cancelled || m_core->finished) {
      // Only the thread's exit is left: the join is short.
      pthread_join(m_thread, nullptr);
    } else {
      pthread_detach(m_thread);
    }
  }

  ThreadCore& core() { return *m_core; }

  // Reaps a thread that has ended; never the calling thread itself.
  void JoinEnded() {
    std::lock_guard lock(m_joinMutex);
    if (m_joined || pthread_equal(pthread_self(), m_thread)) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
  }

 private:
  std::shared_ptr<ThreadCore> m_core;
  pthread_t m_thread;
  std::mutex m_joinMutex;
  bool m_joined = false;
};

ThreadHandle CreateSystemThread(std::function<DWORD()> body, bool suspended, std::size_t stackSize) {
  if (t_failCreations > 0) return nullptr;
  auto core = std::make_shared<ThreadCore>();
  if (!core->ended.IsValid()) return nullptr;
  core->body = std::move(body);

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  if (stackSize != 0) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = stackSize < least ? least : stackSize;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* box = new std::shared_ptr<ThreadCore>(core);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ThreadEntry, box);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete box;
    return nullptr;
  }
  {
    std::unique_lock lock(core->mutex);
    core->cv.wait(lock, [&] { return core->published; });
  }
  ThreadHandle handle = std::make_shared<SystemThread>(std::move(core), thread);
  if (!suspended) ResumeThread(handle);
  return handle;
}

DWORD GetThreadId(const ThreadHandle& thread) {
  if (!thread) return 0;
  std::lock_guard lock(thread->core().mutex);
  return thread->core().tid;
}

DWORD ResumeThread(const ThreadHandle& thread) {
  if (!thread) return 0xFFFFFFFFu;
  ThreadCore& core = thread->core();
  std::lock_guard lock(core.mutex);
  if (core.resumed) return 0;
  core.resumed = true;
  core.cv.notify_all();
  return 1;
}

DWORD WaitForThread(const ThreadHandle& thread, DWORD ms) {
  if (!thread) return WAIT_FAILED;
  const DWORD r = thread->core().ended.Wait(ms);
  if (r == WAIT_OBJECT_0) thread->JoinEnded();
  return r;
}

bool IsThreadRunning(const ThreadHandle& thread) {
  if (!thread) return false;
  ThreadCore& core = thread->core();
  {
    std::lock_guard lock(core.mutex);
    if (!core.resumed || core.cancelled) return false;
  }
  return !core.finished;
}

bool GetExitCodeThread(const ThreadHandle& thread, DWORD* exitCode) {
  if (!thread || exitCode == nullptr) return false;
  ThreadCore& core = thread->core();
  *exitCode = core.finished ? core.exitCode.load() : STILL_ACTIVE;
  return true;
}

bool SetThreadPriority(const ThreadHandle& thread, int priority) {
  int nice = 0;
  if (!thread || !NiceFor(priority, &nice)) return false;
  ThreadCore& core = thread->core();
  if (core.finished) return false;
  // Linux keeps a nice value per thread; PRIO_PROCESS with a thread id sets it.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(GetThreadId(thread)), nice) != 0 && errno != EPERM &&
      errno != EACCES)
    return false;
  core.priority = priority;
  return true;
}

int GetThreadPriority(const ThreadHandle& thread) {
  if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
  return thread->core().priority;
}

ScopedThreadCreationFailure::ScopedThreadCreationFailure() { ++t_failCreations; }
ScopedThreadCreationFailure::~ScopedThreadCreationFailure() { --t_failCreations; }

}  // namespace platform
