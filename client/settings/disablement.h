// Filtering switched off by the parent, from the tray or after a failed
// login, until it is switched on again. The state lives in this process only:
// a restart of the client ends a disablement. While it holds, the request
// handlers allow everything and the core's access protection is stopped.
//
// One disable flow runs at a time per user: a holder takes the per-user
// mutex with a 1-ms wait, so a second flow (in this process or another of
// the same user) is refused without a message.
#pragma once

#include <string>

#include "core/clientlib/nrvbkwcore.h"
#include "platform/sync/named_mutex.h"

namespace client::settings {

class CDisablement {
 public:
  // Opens the per-user mutex; it is not taken yet.
  CDisablement();
  // Releases the mutex when this holder took it.
  ~CDisablement();
  CDisablement(const CDisablement&) = delete;
  CDisablement& operator=(const CDisablement&) = delete;

  // Read without a lock from any thread.
  static bool IsDisabled();
  // Posts filter state 3 while filtering is off.
  void NotifyIfDisabled();
  // The tray's disable command: the parent must prove who he or she is.
  void OnDisableCommand();
  // The flow after a failed login; true when filtering is off afterwards.
  bool DisableForMode(bool authorisationRequired);
  // The disable flow: ask the parent, then switch off or remove the item.
  void Disable();
  static void SetDisabled();
  // Switches filtering on again and logs the user out, also when filtering
  // was on. Takes no mutex.
  void Enable();
  void StopCoreAccessProtection();

 private:
  platform::NamedMutex m_mutex;
  bool m_held = false;
  bool m_authorisationRequired = false;
};

// One disable flow's parent check, asked at most once successfully.
class DisableRequest {
 public:
  bool EnsureAdminAuthorized();
  // The disable dialog's choice (1 or 3), 0 when the parent check failed,
  // -1 when cancelled.
  int AskMode(bool authorisationRequired);

 private:
  bool m_authorised = false;
};

void ShowDisableDone(int kind);

// The disable item of the tray is offered only while HKLM
// "SOFTWARE\Brackwater" holds "Q216384893".
bool IsDisableFeatureFlagMissing();
void SetDisableFeatureFlag(bool on, NrvBKWCore::IRegistryHandler* handler);

// The installation's support switches: the user roaming switch and the
// support install code that hides the parent's tray items. The words behind
// both are settings of the installation ("RoamingWord", "SupportWord" under
// HKLM Settings), never built into the program; without them roaming counts
// as allowed, cannot be prevented, and no install code matches.
class SupportSwitches {
 public:
  bool IsRoamingPrevented() const;
  void SetRoamingPrevented(bool prevent, NrvBKWCore::IRegistryHandler* handler) const;
  std::wstring GetRoamingMenuText() const;
  // "InstallCode" of HKLM Settings, or "INVALID" when it cannot be read.
  std::wstring GetInstallCode() const;
  bool IsSupportInstallCode(const std::wstring& userName) const;
  bool IsSupportInstallCodeMissing(const std::wstring& userName) const { return !IsSupportInstallCode(userName); }
  // The code an installation holds for `userName`: 32 lower-case hex digits
  // of the digest of the support word and the lower-cased name; empty
  // without a support word.
  static std::wstring SupportInstallCodeFor(const std::wstring& userName);
  // The roaming switch's checksum; 0 without a roaming word.
  static DWORD RoamingChecksum();
};

}  // namespace client::settings
