#include "common/sync/thread_tracking.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/no_destructor.h"
#include "common/sync/user_named_mutex.h"
#include "platform/framework/win_thread.h"
#include "platform/thread/current_thread.h"

namespace common::sync {
namespace {

struct TrackedThread {
  CWinThread* thread;
  // Copied at tracking time, so that finding the caller's entry never reads
  // an object whose thread has already deleted it.
  DWORD threadId;
};

struct TrackedList {
  // The user mutex is the documented lock; this one keeps the list sound in
  // the process even when that mutex cannot be made.
  std::mutex lock;
  std::vector<TrackedThread> entries;
  std::atomic<std::size_t> count{0};
};

TrackedList& List() {
  static platform::NoDestructor<TrackedList> list;  // threads may still untrack during exit
  return *list;
}

}  // namespace

void TrackWorkerThread(CWinThread* thread) {
  if (thread == nullptr) return;
  UserNamedMutex mutex(kThreadTrackMutexName);
  mutex.Lock();
  TrackedList& list = List();
  std::lock_guard guard(list.lock);
  list.entries.push_back({thread, thread->m_nThreadID});
  list.count = list.entries.size();
}

void UntrackCurrentThread() {
  DWORD self = platform::GetCurrentThreadId();
  UserNamedMutex mutex(kThreadTrackMutexName);
  mutex.Lock();
  TrackedList& list = List();
  std::lock_guard guard(list.lock);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (it->threadId == self) {
      list.entries.erase(it);
      break;
    }
  }
  list.count = list.entries.size();
}

std::size_t TrackedThreadCount() { return List().count.load(); }

}  // namespace common::sync
