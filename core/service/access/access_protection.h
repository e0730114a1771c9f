// CAccessProtection: keeps the suite's folders and files, its registry keys
// and values and its two service processes from being changed, deleted or
// stopped by the users it watches, through the platform's access-control
// engine; it checks first that the platform's access-protection filter is
// there. The start also switches the platform scanner's lockdown on
// (EnableLockDown) and starts a watcher on the scanner's registry key.
//
// The core's start calls StartAccessProtection and its stop
// StopAccessProtection; so do the request pipe's "ap" requests. Start and
// stop are serialised by one lock, and the stop joins the watcher before the
// lockdown record goes, so the watcher never outlives what it uses. Log lines
// go to the core debug log as status lines, unless said otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/service/access/access_platform.h"
#include "core/service/access/reporter.h"
#include "platform/base/ref_ptr.h"
#include "platform/base/win_types.h"
#include "platform/nrvapfa/apfilt_query.h"
#include "platform/sync/event.h"
#include "platform/thread/system_thread.h"

namespace core::service {

// The platform scanner's key (under HKEY_LOCAL_MACHINE) and its value.
inline constexpr const wchar_t* kLockDownKey = L"software\\norvane\\granite\\tessel";
inline constexpr const wchar_t* kLockDownKeyResource = L"HKLM\\software\\norvane\\granite\\tessel";
inline constexpr const wchar_t* kLockDownValue = L"LockDownEnabled";

// Where the lines go: status lines and error lines with a code.
struct AccessProtectionLog {
  std::function<void(std::wstring_view)> status;
  std::function<void(std::wstring_view, DWORD)> error;
  // The core debug log.
  static AccessProtectionLog CoreDebugLog();
};

// The lockdown record: held while protection runs.
struct AccessProtectionRecord {
  bool policyApplied = false;
  platform::RefPtr<NrvApfa::IApFiltQuery> filter;  // the start never keeps one
  std::unique_ptr<Reporter> reporter;
  platform::ThreadHandle watcher;
  std::unique_ptr<platform::Event> notifyEvent;  // auto-reset, made set
  std::unique_ptr<platform::Event> stopEvent;    // auto-reset, made clear
  // How often the watcher has asked for a change notification.
  std::mutex armLock;
  std::condition_variable armChanged;
  int armCount = 0;
};

// Switches the platform scanner's lockdown on: writes "LockDownEnabled" = 1
// under kLockDownKey inside an access-library exception for the key. True
// when the value reads back as 1.
bool EnableLockDown(const AccessPlatform& platform);

class CAccessProtection {
 public:
  explicit CAccessProtection(AccessPlatform platform = AccessPlatform::System(),
                             AccessProtectionLog log = AccessProtectionLog::CoreDebugLog());
  // Runs the stop sequence.
  ~CAccessProtection();
  CAccessProtection(const CAccessProtection&) = delete;
  CAccessProtection& operator=(const CAccessProtection&) = delete;

  // Starts protection (stopping a running one first). True when the
  // access-protection filter was found; the watcher runs either way.
  bool StartAccessProtection();
  // The stop sequence, when protection runs: stops and joins the watcher,
  // releases the filter and deletes the policy from the engine, drops the
  // record. Nothing otherwise.
  void StopAccessProtection();

  bool IsRunning();
  // Waits up to `timeoutMs` until the watcher has asked for `count` change
  // notifications in all; false on time-out or when protection is not running.
  bool WaitForWatcherArms(int count, DWORD timeoutMs);
  // The watcher's thread, null when protection is not running.
  platform::ThreadHandle WatcherThread();

  // The steps, for tests.
  bool InitAp(AccessProtectionRecord& record);
  void ReleaseAp(AccessProtectionRecord& record);
  void ReleaseKVG();

 private:
  void StopLocked();
  // Asks for the AP driver's query interface and logs its version; false
  // (logged) when it is missing.
  bool FindApDriver();
  void Status(std::wstring_view text) const;

  AccessPlatform m_platform;
  AccessProtectionLog m_log;
  std::mutex m_lock;  // serialises start and stop; guards m_record
  std::unique_ptr<AccessProtectionRecord> m_record;
};

}  // namespace core::service
