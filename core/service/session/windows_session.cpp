#include "core/service/session/windows_session.h"

#include <utility>

namespace core::service {

CWindowsSession::CWindowsSession(DWORD sessionId, DWORD logonType, std::wstring userSid, std::wstring accountName,
                                 std::unique_ptr<CFilter> filter)
    : sessionId_(sessionId),
      logonType_(logonType),
      userSid_(std::move(userSid)),
      accountName_(std::move(accountName)),
      ownedFilter_(std::move(filter)),
      filter_(ownedFilter_.get()) {}

CWindowsSession::~CWindowsSession() {
  filter_.store(nullptr);
  ownedFilter_.reset();
}

std::wstring CWindowsSession::Description() const {
  return L"Session ID=" + std::to_wstring(sessionId_) + L", WinUserName=" + accountName_;
}

bool CWindowsSession::AttachFilter(std::unique_ptr<CFilter> filter) {
  if (!filter || ownedFilter_) return false;
  ownedFilter_ = std::move(filter);
  logonType_.store(LogonType_Interactive);
  filter_.store(ownedFilter_.get());
  return true;
}

}  // namespace core::service
