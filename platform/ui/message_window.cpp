#include "platform/ui/message_window.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/message_queue.h"

namespace platform {
namespace {

struct Window {
  DWORD owner;
  WindowHandler handler;
};

struct Windows {
  std::mutex mutex;
  std::unordered_map<UINT_PTR, std::shared_ptr<Window>> byHandle;
};

// Never destroyed: threads that end after main returns still clean up.
Windows& TheWindows() {
  static platform::NoDestructor<Windows> windows;
  return *windows;
}

std::atomic<UINT_PTR> g_nextHandle{1};

UINT_PTR Key(HWND hwnd) { return reinterpret_cast<UINT_PTR>(hwnd); }

std::shared_ptr<Window> Lookup(HWND hwnd) {
  Windows& w = TheWindows();
  std::lock_guard lock(w.mutex);
  auto it = w.byHandle.find(Key(hwnd));
  return it == w.byHandle.end() ? nullptr : it->second;
}

// Destroys the windows a thread still owns when it ends.
struct OwnedWindows {
  std::vector<UINT_PTR> handles;
  ~OwnedWindows() {
    std::vector<std::shared_ptr<Window>> dropped;  // handlers die outside the lock
    Windows& w = TheWindows();
    std::lock_guard lock(w.mutex);
    for (UINT_PTR h : handles) {
      auto it = w.byHandle.find(h);
      if (it == w.byHandle.end()) continue;
      dropped.push_back(std::move(it->second));
      w.byHandle.erase(it);
    }
  }
};
thread_local OwnedWindows t_owned;

void Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The copy keeps the handler alive while it runs, even when it destroys
  // its own window.
  std::shared_ptr<Window> window = Lookup(hwnd);
  if (window == nullptr || window->owner != GetCurrentThreadId()) return;
  window->handler(hwnd, message, wParam, lParam);
}

}  // namespace

HWND CreateMessageWindow(WindowHandler handler) {
  if (!handler || CurrentThreadQueueFd() < 0) return nullptr;
  const UINT_PTR key = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
  auto window = std::make_shared<Window>(Window{GetCurrentThreadId(), std::move(handler)});
  t_owned.handles.push_back(key);
  {
    Windows& w = TheWindows();
    std::lock_guard lock(w.mutex);
    w.byHandle.emplace(key, std::move(window));
  }
  return reinterpret_cast<HWND>(key);
}

bool DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> dropped;
  {
    Windows& w = TheWindows();
    std::lock_guard lock(w.mutex);
    auto it = w.byHandle.find(Key(hwnd));
    if (it == w.byHandle.end() || it->second->owner != GetCurrentThreadId()) return false;
    dropped = std::move(it->second);
    w.byHandle.erase(it);
  }
  std::erase(t_owned.handles, Key(hwnd));
  return true;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> window = Lookup(hwnd);
  if (window == nullptr) return false;
  return PostThreadMessage(window->owner, message, wParam, lParam,
                           [hwnd, message, wParam, lParam] { Deliver(hwnd, message, wParam, lParam); });
}

bool IsWindow(HWND hwnd) { return Lookup(hwnd) != nullptr; }

DWORD GetWindowThreadId(HWND hwnd) {
  std::shared_ptr<Window> window = Lookup(hwnd);
  return window == nullptr ? 0 : window->owner;
}

}  // namespace platform
