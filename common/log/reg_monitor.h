// A thread that watches one registry key (optionally with everything below
// it) and calls its owner back after every change, so that settings read from
// the registry take effect while the program runs. It sleeps in the
// registry's change notification; it never polls.
#pragma once

#include <string>

#include "common/thread/thread.h"
#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"
#include "platform/sync/event.h"

namespace common::log {

// The key a monitor watches; handed to the callback by value.
struct RegKeyDescription {
  HKEY hive = nullptr;
  std::wstring subKey;
  BYTE watchSubtree = 0;
  // Added to KEY_NOTIFY | KEY_QUERY_VALUE when the key is opened
  // (KEY_WOW64_32KEY, for instance).
  DWORD extraAccess = 0;
};

class IRegMonCallback {
 public:
  virtual ~IRegMonCallback() = default;
  // Runs on the monitor's thread after a change of a value or of a sub-key's
  // name in the watched key, or after the key was deleted. Changes made while
  // it runs are reported by a later call, never lost. It must not stop its
  // own monitor.
  virtual void OnRegistryChange(RegKeyDescription key) = 0;
};

class RegMonitor : public Thread {
 public:
  RegMonitor();
  // Stops a monitor its owner left running.
  ~RegMonitor() override;

  // Opens the key, asks for its first change notification and starts the
  // watch thread; every change after it returns is reported. False when the
  // monitor is running already, `callback` is null, or the key cannot be
  // opened or watched (it is missing, for instance). The callback is not
  // owned and must outlive Stop.
  bool Start(const RegKeyDescription& key, IRegMonCallback* callback);
  // When running: ends the thread and waits for it, then closes the key and
  // forgets the callback. No callback runs after it returns. Start and Stop
  // are called by one owner at a time.
  void Stop();

 protected:
  // The watch loop. A notification that cannot be asked for ends it quietly
  // (the key was deleted, for instance).
  DWORD Run() override;

 private:
  // Asks for one notification of the next change into m_changed.
  bool Arm();

  RegKeyDescription m_key;
  HKEY m_open = nullptr;
  IRegMonCallback* m_callback = nullptr;
  platform::Event m_stop{platform::Event::Kind::Manual};
  platform::Event m_changed{platform::Event::Kind::Auto};
};

}  // namespace common::log
