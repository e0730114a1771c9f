#include "common/log/reg_monitor.h"

#include <array>

namespace common::log {

RegMonitor::RegMonitor() = default;

RegMonitor::~RegMonitor() { Stop(); }

bool RegMonitor::Start(const RegKeyDescription& key, IRegMonCallback* callback) {
  if (IsRunning() || callback == nullptr) return false;
  HKEY open = nullptr;
  if (RegOpenKeyExW(key.hive, key.subKey.c_str(), 0, key.extraAccess | KEY_NOTIFY | KEY_QUERY_VALUE, &open) !=
      ERROR_SUCCESS) {
    return false;
  }
  m_key = key;
  m_open = open;
  m_callback = callback;
  m_stop.Reset();
  m_changed.Reset();
  // The first notification is asked for here rather than on the new thread,
  // so that every change after Start returns is reported.
  if (!Arm() || !Thread::Start()) {
    RegCloseKey(m_open);
    m_open = nullptr;
    m_callback = nullptr;
    m_changed.Reset();
    return false;
  }
  return true;
}

void RegMonitor::Stop() {
  if (!IsRunning()) return;
  m_stop.Set();
  Join();
  // Closing the key also ends a notification still pending on it.
  RegCloseKey(m_open);
  m_open = nullptr;
  m_callback = nullptr;
  m_stop.Reset();
  m_changed.Reset();
}

bool RegMonitor::Arm() {
  return RegNotifyChangeKeyValue(m_open, m_key.watchSubtree != 0, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                 &m_changed, TRUE) == ERROR_SUCCESS;
}

DWORD RegMonitor::Run() {
  const std::array<platform::Event*, 2> events{&m_stop, &m_changed};
  for (bool armed = true; armed;) {
    DWORD woke = platform::WaitForAny(events, INFINITE);
    // Stop, or a wait that failed and would only fail again.
    if (woke != WAIT_OBJECT_0 + 1) break;
    // A notification reports one change only. Asking for the next one before
    // the callback reads the settings means that a change made while it
    // reads still wakes us again.
    armed = Arm();
    m_callback->OnRegistryChange(m_key);
  }
  return 1;
}

}  // namespace common::log
