#include "core/service/session/provider_mode.h"

#include <span>
#include <utility>

namespace core::service {

bool ReadProviderMode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProviderModeKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  const bool present = RegQueryValueExW(key, kProviderModeValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
}

CProviderModeWatch::CProviderModeWatch() = default;

CProviderModeWatch::~CProviderModeWatch() { Stop(); }

bool CProviderModeWatch::Start(std::function<void(bool on)> changed) {
  Stop();
  std::lock_guard guard(m_lock);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProviderModeKey, 0, nullptr, 0, KEY_NOTIFY | KEY_QUERY_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  m_key = key;
  m_changed = std::move(changed);
  m_stop = std::make_unique<platform::Event>(platform::Event::Kind::Manual, false);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CProviderModeWatch::Stop() {
  std::lock_guard guard(m_lock);
  if (!m_thread.joinable()) return;
  m_stop->Set();
  m_thread.join();
  RegCloseKey(m_key);
  m_key = nullptr;
  m_changed = nullptr;
}

void CProviderModeWatch::Run() {
  platform::Event changedKey(platform::Event::Kind::Auto, false);
  platform::Event* events[] = {m_stop.get(), &changedKey};
  for (;;) {
    // Armed before the value is read: a change between the two still wakes
    // the next wait.
    const bool armed = RegNotifyChangeKeyValue(m_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                               &changedKey, TRUE) == ERROR_SUCCESS;
    m_changed(ReadProviderMode());
    // A key that can no longer be watched (it was deleted) is read again
    // now and then instead.
    const DWORD woken = platform::WaitForAny(std::span<platform::Event* const>(events), armed ? INFINITE : 5000);
    if (woken == WAIT_OBJECT_0) return;
    if (!armed) {
      HKEY fresh = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProviderModeKey, 0, nullptr, 0, KEY_NOTIFY | KEY_QUERY_VALUE, nullptr,
                          &fresh, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(m_key);
        m_key = fresh;
      }
    }
  }
}

}  // namespace core::service
