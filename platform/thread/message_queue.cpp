#include "platform/thread/message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/base/no_destructor.h"
#include "platform/base/unique_fd.h"
#include "platform/sync/thread_input.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/tick_count.h"

namespace platform {
namespace {

class Queue {
 public:
  Queue() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int fd() const { return m_fd.Get(); }

  void Post(MSG msg) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(msg));
    UpdateSignal();
  }

  void PostQuit(int exitCode) {
    std::lock_guard lock(m_mutex);
    m_quitPending = true;
    m_quitCode = static_cast<WPARAM>(static_cast<std::intptr_t>(exitCode));
    UpdateSignal();
  }

  bool Peek(MSG* msg, bool remove) {
    std::lock_guard lock(m_mutex);
    if (!m_messages.empty()) {
      if (remove) {
        MSG front = std::move(m_messages.front());
        m_messages.pop_front();
        UpdateSignal();
        if (msg != nullptr) *msg = std::move(front);
      } else if (msg != nullptr) {
        *msg = m_messages.front();
      }
      return true;
    }
    if (!m_quitPending) return false;
    if (msg != nullptr) {
      *msg = MSG{};
      msg->message = WM_QUIT;
      msg->wParam = m_quitCode;
      msg->time = GetTickCount();
    }
    if (remove) {
      m_quitPending = false;
      UpdateSignal();
    }
    return true;
  }

 private:
  // Keeps the descriptor readable exactly while the queue holds input, so a
  // waiter that drains the queue before it sleeps never misses a post.
  void UpdateSignal() {
    const bool has = !m_messages.empty() || m_quitPending;
    if (has == m_signalled || !m_fd) return;
    std::uint64_t value = 1;
    ssize_t n;
    if (has) {
      do n = write(m_fd.Get(), &value, sizeof value);
      while (n < 0 && errno == EINTR);
    } else {
      do n = read(m_fd.Get(), &value, sizeof value);
      while (n < 0 && errno == EINTR);
    }
    m_signalled = has;
  }

  UniqueFd m_fd;
  std::mutex m_mutex;
  std::deque<MSG> m_messages;
  bool m_quitPending = false;
  WPARAM m_quitCode = 0;
  bool m_signalled = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
};

// Never destroyed: threads that end after main returns still unregister.
Registry& TheRegistry() {
  static platform::NoDestructor<Registry> registry;
  return *registry;
}

// The calling thread's queue; unregisters it when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  DWORD threadId = 0;
  ~QueueHolder() {
    if (!queue) return;
    SetCurrentThreadInputFd(-1);
    Registry& r = TheRegistry();
    std::shared_ptr<Queue> dropped;
    {
      std::lock_guard lock(r.mutex);
      auto it = r.queues.find(threadId);
      if (it != r.queues.end() && it->second == queue) {
        dropped = std::move(it->second);
        r.queues.erase(it);
      }
    }
    // Pending tasks are destroyed here, outside the registry lock.
    dropped.reset();
    queue.reset();
  }
};

thread_local QueueHolder t_holder;

Queue* CurrentQueue() {
  if (!t_holder.queue) {
    auto queue = std::make_shared<Queue>();
    if (queue->fd() < 0) return nullptr;
    const DWORD id = GetCurrentThreadId();
    {
      Registry& r = TheRegistry();
      std::lock_guard lock(r.mutex);
      r.queues[id] = queue;
    }
    t_holder.threadId = id;
    t_holder.queue = std::move(queue);
    SetCurrentThreadInputFd(t_holder.queue->fd());
  }
  return t_holder.queue.get();
}

}  // namespace

bool PeekMessage(MSG* msg, UINT removeFlags) {
  Queue* q = CurrentQueue();
  return q != nullptr && q->Peek(msg, (removeFlags & PM_REMOVE) != 0);
}

bool GetMessage(MSG* msg) {
  Queue* q = CurrentQueue();
  if (q == nullptr) return false;
  MSG local;
  MSG* out = msg != nullptr ? msg : &local;
  while (!q->Peek(out, true)) {
    pollfd p{q->fd(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return out->message != WM_QUIT;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam,
                       std::function<void()> task) {
  std::shared_ptr<Queue> queue;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.queues.find(threadId);
    if (it == r.queues.end()) return false;
    queue = it->second;
  }
  MSG msg;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  msg.task = std::move(task);
  queue->Post(std::move(msg));
  return true;
}

void PostQuitMessage(int exitCode) {
  if (Queue* q = CurrentQueue()) q->PostQuit(exitCode);
}

bool TranslateMessage(const MSG*) { return false; }

LRESULT DispatchMessage(const MSG* msg) {
  if (msg != nullptr && msg->task) msg->task();
  return 0;
}

int CurrentThreadQueueFd() {
  Queue* q = CurrentQueue();
  return q != nullptr ? q->fd() : -1;
}

bool ThreadHasMessageQueue(DWORD threadId) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.queues.count(threadId) != 0;
}

}  // namespace platform
