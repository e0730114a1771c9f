#include "core/service/access/logon_session_check.h"

#include <string>

#include "core/service/debuglog/core_debug_log.h"

#include "platform/process/process_credentials.h"
#include "platform/session/logon_sessions.h"

namespace core::service {

bool PeerOwnsLogonSession(std::uint32_t uid, std::uint32_t pid) {
  if (pid == 0) return false;
  const auto credentials = platform::process::ReadProcessCredentials(pid);
  if (!credentials || credentials->uid != uid) return false;
  return platform::session::IsInteractiveLogonSession(uid, credentials->session.number);
}

bool AcceptStopAccessProtection(std::uint32_t uid, std::uint32_t pid) {
  const bool accepted = PeerOwnsLogonSession(uid, pid);
  CCoreDebugLog::CurrentOrDropping()->LogStatus(L"StopAccessProtection requested by uid " + std::to_wstring(uid) +
                                                L" pid " + std::to_wstring(pid) +
                                                (accepted ? L": accepted" : L": refused, no logon session"));
  return accepted;
}

}  // namespace core::service
