#include "common/timer/timed_callback_manager.h"

#include "common/log/debug_log_file.h"
#include "common/timer/timed_callback.h"
#include "platform/ui/timer.h"

namespace {

CTimedCallbackManager* g_current = nullptr;

void NoteInvalidCallback() {
  common::log::DebugLogFile::Instance().Status(L"CTimedCallbackManager::Register() - Ignore invalid callback pointer");
}

}  // namespace

CTimedCallbackManager& CTimedCallbackManager::Instance() {
  static CTimedCallbackManager* const manager = [] {
    static CTimedCallbackManager instance;
    g_current = &instance;
    return &instance;
  }();
  return *manager;
}

CTimedCallbackManager* CTimedCallbackManager::Current() { return g_current; }

CTimedCallbackManager::CTimedCallbackManager() = default;

CTimedCallbackManager::~CTimedCallbackManager() {
  // Each entry leaves the map before its callback is deleted, so the
  // callback's own Unregister finds nothing and the loop never meets a
  // freed pointer.
  while (!m_map.empty()) {
    auto node = m_map.extract(m_map.begin());
    delete node.mapped();
  }
  if (g_current == this) g_current = nullptr;
}

void CTimedCallbackManager::Register(CTimedCallbackBase* callback) {
  if (callback == nullptr) {
    NoteInvalidCallback();
    return;
  }
  UINT_PTR id = 0;
  try {
    id = callback->GetTimerId();
  } catch (...) {
    NoteInvalidCallback();
    return;
  }
  m_map.emplace(id, callback);
}

void CTimedCallbackManager::Unregister(CTimedCallbackBase* callback) {
  if (callback == nullptr) return;
  auto it = m_map.find(callback->GetTimerId());
  if (it != m_map.end() && it->second == callback) m_map.erase(it);
}

CTimedCallbackBase* CTimedCallbackManager::Find(UINT_PTR timerId) const {
  auto it = m_map.find(timerId);
  return it == m_map.end() ? nullptr : it->second;
}

void TimedCallbackTimerProc(HWND, UINT, UINT_PTR timerId, DWORD) {
  CTimedCallbackManager* manager = CTimedCallbackManager::Current();
  CTimedCallbackBase* callback = manager != nullptr ? manager->Find(timerId) : nullptr;
  if (callback != nullptr) {
    callback->Fire();
  } else {
    platform::KillTimer(nullptr, timerId);
  }
}
