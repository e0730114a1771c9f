// CWindowsSession: one user's logon as the core keeps it: the session number
// and logon type it was first seen with, the user's SID and account, for an
// interactive user the user's filter, which the session owns, and whether
// the user has an interactive logon session now.
//
// Sessions live in the session manager from their creation until the
// service stops; what a pointer to one gives stays valid that long. A
// logoff leaves the session and its filter as they are and only marks the
// user logged off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/service/filter/filter.h"
#include "platform/base/win_types.h"

namespace core::service {

// Logon types (the platform's SECURITY_LOGON_TYPE) the core tells apart: an
// interactive logon gets a filter; every other logon is a service logon here.
inline constexpr DWORD LogonType_Interactive = 2;
inline constexpr DWORD LogonType_Service = 5;

class CWindowsSession {
 public:
  CWindowsSession(DWORD sessionId, DWORD logonType, std::wstring userSid, std::wstring accountName,
                  std::unique_ptr<CFilter> filter);
  // Destroys the filter (its client's transport ends with it).
  ~CWindowsSession();
  CWindowsSession(const CWindowsSession&) = delete;
  CWindowsSession& operator=(const CWindowsSession&) = delete;

  DWORD SessionId() const { return m_sessionId; }
  DWORD LogonType() const { return m_logonType.load(); }
  const std::wstring& UserSid() const { return m_userSid; }
  // "<computer>\<user name>".
  const std::wstring& AccountName() const { return m_accountName; }
  // The user's filter; null for a session that is not interactive.
  CFilter* Filter() const { return m_filter.load(); }
  // True while the user has an interactive logon session: from the session
  // made or the filter attached for an interactive logon until the logon
  // sessions listed at a logoff hold none of hers. Any thread.
  bool LoggedOn() const { return m_loggedOn.load(std::memory_order_relaxed); }
  void SetLoggedOn(bool loggedOn) { m_loggedOn.store(loggedOn, std::memory_order_relaxed); }

  // "Session ID=<id>, WinUserName=<account>".
  std::wstring Description() const;

  // Makes a session without a filter interactive, with `filter`; false (and
  // `filter` is dropped) when it has one already. The session manager calls
  // it under its lock.
  bool AttachFilter(std::unique_ptr<CFilter> filter);

 private:
  const DWORD m_sessionId;
  std::atomic<DWORD> m_logonType;
  const std::wstring m_userSid;
  const std::wstring m_accountName;
  std::unique_ptr<CFilter> m_ownedFilter;  // changed only by AttachFilter, before m_filter shows it
  std::atomic<CFilter*> m_filter;
  std::atomic<bool> m_loggedOn;
};

}  // namespace core::service
