#include "core/service/access/logon_session_check.h"

#include <string>

#include "core/service/debuglog/core_debug_log.h"

#include "common/text/conversions.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/process_credentials.h"
#include "platform/session/logon_sessions.h"

namespace core::service {

bool PeerOwnsLogonSession(std::uint32_t uid, std::uint32_t pid) {
  if (pid == 0) return false;
  const auto credentials = platform::process::ReadProcessCredentials(pid);
  if (!credentials || credentials->uid != uid) return false;
  return platform::session::IsInteractiveLogonSession(uid, credentials->session.number);
}

namespace {

bool AcceptFromClient(std::wstring_view request, const platform::pipe::PeerCredentials& peer) {
  std::wstring why;
  bool accepted = false;
  if (!peer.valid || peer.pid <= 0) {
    why = L"unknown sender";
  } else if (peer.uid == 0) {
    accepted = true;
  } else if (const auto verdict = platform::pipe::JudgeClientPeer(peer);
             verdict != platform::process::GenuineVerdict::kGenuine) {
    why = L"not the genuine client: " + common::text::AnsiToWide(platform::process::GenuineVerdictName(verdict));
  } else if (!platform::session::IsUserLoggedOn(peer.uid)) {
    why = L"the user is not logged on";
  } else {
    accepted = true;
  }
  CCoreDebugLog::CurrentOrDropping()->LogStatus(std::wstring(request) + L" requested by uid " +
                                                std::to_wstring(peer.uid) + L" pid " + std::to_wstring(peer.pid) +
                                                (accepted ? L": accepted" : L": refused, " + why));
  return accepted;
}

}  // namespace

bool AcceptStartAccessProtection(const platform::pipe::PeerCredentials& peer) {
  return AcceptFromClient(L"StartAccessProtection", peer);
}

bool AcceptStopAccessProtection(const platform::pipe::PeerCredentials& peer) {
  return AcceptFromClient(L"StopAccessProtection", peer);
}

}  // namespace core::service
