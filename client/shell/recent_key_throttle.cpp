#include "client/shell/recent_key_throttle.h"

#include "platform/thread/tick_count.h"

CRecentKeyThrottle::CRecentKeyThrottle(DWORD intervalMs, std::function<DWORD()> clock)
    : m_nInterval(intervalMs), m_clock(clock ? std::move(clock) : std::function<DWORD()>(platform::GetTickCount)) {}

bool CRecentKeyThrottle::ShouldNotify(const std::wstring& key) {
  const DWORD now = m_clock();
  std::erase_if(m_entries, [&](const Entry& entry) { return static_cast<DWORD>(now - entry.lastTick) > m_nInterval; });
  for (const Entry& entry : m_entries) {
    if (entry.key == key) return false;
  }
  m_entries.push_back(Entry{key, now});
  return true;
}

void CRecentKeyThrottle::Clear() { m_entries.clear(); }
