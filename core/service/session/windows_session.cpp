#include "core/service/session/windows_session.h"

#include <utility>

namespace core::service {

CWindowsSession::CWindowsSession(DWORD sessionId, DWORD logonType, std::wstring userSid, std::wstring accountName,
                                 std::unique_ptr<CFilter> filter)
    : m_sessionId(sessionId),
      m_logonType(logonType),
      m_userSid(std::move(userSid)),
      m_accountName(std::move(accountName)),
      m_ownedFilter(std::move(filter)),
      m_filter(m_ownedFilter.get()),
      m_loggedOn(m_ownedFilter != nullptr) {}

CWindowsSession::~CWindowsSession() {
  m_filter.store(nullptr);
  m_ownedFilter.reset();
}

std::wstring CWindowsSession::Description() const {
  return L"Session ID=" + std::to_wstring(m_sessionId) + L", WinUserName=" + m_accountName;
}

bool CWindowsSession::AttachFilter(std::unique_ptr<CFilter> filter) {
  if (!filter || m_ownedFilter) return false;
  m_ownedFilter = std::move(filter);
  m_logonType.store(LogonType_Interactive);
  m_filter.store(m_ownedFilter.get());
  m_loggedOn.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace core::service
