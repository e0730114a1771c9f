// Keeps the same note from being shown more than once an interval: a note's
// text is its key. A key whose interval has passed is forgotten at the next
// look (it would be shown again anyway), so a client that shows many
// different notes over days keeps only the last interval's keys. Not
// locked: one thread at a time uses it.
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
  // Keys remembered now.
  std::size_t Size() const { return m_entries.size(); }

 private:
  struct Entry {
    std::wstring key;
    DWORD lastTick;
  };
  DWORD m_nInterval;
  std::function<DWORD()> m_clock;
  std::vector<Entry> m_entries;
};
