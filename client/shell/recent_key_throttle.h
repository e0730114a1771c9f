// Keeps the same note from being shown more than once an interval: a note's
// text is its key. Entries are kept until the throttle goes (Clear aside),
// only refreshed. Not locked: one thread at a time uses it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

class CRecentKeyThrottle {
 public:
  // `clock` gives milliseconds (GetTickCount by default; tests pass their
  // own). Times are compared by unsigned subtraction, so the 32-bit wrap is
  // harmless.
  explicit CRecentKeyThrottle(DWORD intervalMs, std::function<DWORD()> clock = {});

  // True for a key not seen before or last notified more than the interval
  // ago (its time becomes now); false inside the interval (its time stays).
  // Keys compare exactly, case-sensitive.
  bool ShouldNotify(const std::wstring& key);
  void Clear();

 private:
  struct Entry {
    std::wstring key;
    DWORD lastTick;
  };
  DWORD m_nInterval;
  std::function<DWORD()> m_clock;
  std::vector<Entry> m_entries;
};
