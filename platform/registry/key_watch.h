// Watches a registry key, or a key with everything below it, for changes:
// the pollable form of RegNotifyChangeKeyValue.
//
// Built on inotify over the key folders. A subtree watch follows sub-keys
// made after it started (and reports what is written into them before it
// could add its own watch). It reports changes of its key or subtree only:
// a sibling key's changes never reach it. Changes are reported by kind:
// REG_NOTIFY_CHANGE_NAME for sub-keys made or deleted,
// REG_NOTIFY_CHANGE_LAST_SET for values set or deleted. Deleting the watched
// key itself is always reported. A lost-events overflow counts as a change.
//
// One thread uses a watch at a time.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/base/win_types.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/winreg.h"

namespace platform::registry {

class KeyWatch {
 public:
  KeyWatch() = default;
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Starts watching the key that `key` is open on (it needs KEY_NOTIFY).
  // `filter` is a set of REG_NOTIFY_CHANGE_* bits.
  LSTATUS Start(HKEY key, bool subtree, DWORD filter);
  void Stop();
  bool active() const { return m_inotify.Valid(); }
  // Readable when there may be news; then call TakeChanges.
  int PollFd() const { return m_inotify.Get(); }
  // Takes what is queued without blocking; true when a change matched.
  bool TakeChanges();
  // Waits up to `timeoutMs` (INFINITE for no limit) for a matching change:
  // WAIT_OBJECT_0; WAIT_OBJECT_0 + 1 when `cancelFd` became readable first;
  // WAIT_TIMEOUT; WAIT_FAILED.
  DWORD Wait(DWORD timeoutMs, int cancelFd = -1);
  // The watched key was deleted; the watch reports nothing more.
  bool keyGone() const { return m_gone; }

 private:
  bool AddTree(const std::string& path, int depth, bool announce);

  UniqueFd m_inotify;
  bool m_subtree = false;
  DWORD m_filter = 0;
  int m_rootWd = -1;
  bool m_pending = false;
  bool m_gone = false;
  std::unordered_map<int, std::string> m_paths;
};

}  // namespace platform::registry
