// Provider mode as the core sees it: the socket filter's catalog entry, the
// value "1" under HKLM "SOFTWARE\Brackwater\GUID" (client/shell/lsp), is
// there. The diagnostics tool writes and removes it (lwdiag -installlsp,
// -removelsp) while the core runs; the core follows it without a restart
// (CSessionManager::SetProviderMode says what changes).
//
// CProviderModeWatch reads the value at its start and again at every change
// of the key, and hands the mode it read to `changed` each time, on its own
// thread (the same mode may come twice: the key changes for other values
// too). The key is made when it is missing, so that it can be watched.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/registry/winreg.h"
#include "platform/sync/event.h"

namespace core::service {

inline constexpr const wchar_t* kProviderModeKey = L"SOFTWARE\\Brackwater\\GUID";
inline constexpr const wchar_t* kProviderModeValue = L"1";

// True when the value is there now.
bool ReadProviderMode();

class CProviderModeWatch {
 public:
  CProviderModeWatch();
  // Stops.
  ~CProviderModeWatch();
  CProviderModeWatch(const CProviderModeWatch&) = delete;
  CProviderModeWatch& operator=(const CProviderModeWatch&) = delete;

  // Starts the thread (a running watch is stopped first); false when it
  // cannot start (the key cannot be opened or made).
  bool Start(std::function<void(bool on)> changed);
  // Ends the thread and waits for it, a call of `changed` included.
  void Stop();
  // True once Stop has begun: a call of `changed` that waits gives up.
  bool Stopping() const { return m_stop && m_stop->IsSet(); }

 private:
  void Run();

  std::mutex m_lock;  // Start and Stop
  std::unique_ptr<platform::Event> m_stop;
  std::function<void(bool on)> m_changed;
  HKEY m_key = nullptr;  // the thread's while it runs
  std::thread m_thread;
};

}  // namespace core::service
