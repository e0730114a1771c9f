#include "core/service/requests/request_dispatch.h"

#include "platform/launch/desktop_launch.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/requests/registry_request.h"
#include "core/service/requests/request_numbers.h"
#include "core/service/session/session_accounts.h"
#include "platform/launch/desktop_launch.h"
#include "platform/launch/executable_trust.h"
#include "platform/launch/view_start.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/account.h"
#include "platform/process/client_record.h"
#include "platform/process/descriptor_copy.h"
#include "platform/process/process_credentials.h"
#include "platform/process/process_list.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

using platform::pipe::PeerCredentials;

constexpr std::uint32_t kRootUid = 0;
// The client's HTML view program, installed beside the client.
constexpr const char* kViewProgramName = "ksview";

bool IsRoot(const PeerCredentials& peer) { return peer.valid && peer.uid == kRootUid; }

// The largest descriptor number a client may name.
constexpr int kMaxViewDescriptor = 1 << 20;

// The commands that change what every user's filter does.
bool ActsForEveryUser(std::wstring_view command) {
  return command == L"SetRedirectUrl" || command == L"SetLocale" || command == L"SetAffID" ||
         command == L"DisableFeatures" || command == L"IgnoreAppWithCertificateName" ||
         command == L"SetClientPath" || command == L"WhitelistConnectionByConnectionId";
}

void LogStatus(std::wstring_view text) { CCoreDebugLog::CurrentOrDropping()->LogStatus(text); }

RequestDispatchParts WithDefaults(RequestDispatchParts parts) {
  if (!parts.sessions) parts.sessions = [] { return CSessionManager::Create(); };
  if (!parts.firewall) parts.firewall = [] { return RunningFirewallCommands(); };
  if (!parts.accessProtection) parts.accessProtection = [] { return CurrentAccessProtectionSteps(); };
  if (!parts.processOwner) {
    parts.processOwner = [](std::uint64_t processId) -> std::optional<std::uint32_t> {
      if (processId == 0 || processId > 0xFFFFFFFFu) return std::nullopt;
      const auto credentials = platform::process::ReadProcessCredentials(static_cast<std::uint32_t>(processId));
      if (!credentials) return std::nullopt;
      return credentials->uid;
    };
  }
  if (!parts.isTrustedClientPath) {
    parts.isTrustedClientPath = [](std::wstring_view path) {
      return platform::launch::CheckTrustedExecutable(platform::text::WideToUtf8(path), nullptr) ==
             platform::launch::TrustVerdict::Trusted;
    };
  }
  if (!parts.userName) {
    parts.userName = [](std::uint32_t uid) {
      std::string user;
      std::string domain;
      if (!platform::process::LookupLocalAccount(uid, &user, &domain)) return std::wstring();
      return platform::text::Utf8ToWide(user);
    };
  }
  if (!parts.isGenuineClient) {
    parts.isGenuineClient = [](const PeerCredentials& peer) {
      return platform::pipe::JudgeClientPeer(peer) == platform::process::GenuineVerdict::kGenuine;
    };
  }
  if (!parts.adminCheck) parts.adminCheck = std::make_shared<CAdminCheck>();
  if (!parts.openInDesktop) {
    parts.openInDesktop = [](const PeerCredentials& peer, std::wstring_view address) {
      return platform::launch::OpenAddressInUserDesktop(peer.uid, static_cast<std::uint32_t>(peer.pid),
                                                        platform::text::WideToUtf8(address)) ==
             platform::launch::LaunchResult::Ok;
    };
  }
  if (!parts.startPageView) {
    parts.startPageView = [](const PeerCredentials& peer, const PageViewStart& start) {
      // The view program beside the client program that root started for
      // the sender: nothing the sender names. The channel is the socket the
      // very process of the record holds under that number.
      const auto record = platform::process::ReadClientRecord(peer.uid);
      if (!record || record->pid != static_cast<std::uint32_t>(peer.pid) || record->program.empty()) return false;
      const platform::UniqueFd channel =
          platform::process::CopyUnixStreamSocketOf(record->pid, record->startTime, start.descriptor);
      if (!channel) return false;
      return platform::launch::StartViewForMember(peer.uid, record->pid, record->program.parent_path() / kViewProgramName,
                                                  channel.Get(),
                                                  start.asMember ? platform::launch::ViewRunsAs::kMember
                                                                 : platform::launch::ViewRunsAs::kViewAccount) ==
             platform::launch::LaunchResult::Ok;
    };
  }
  return parts;
}

}  // namespace

std::optional<PageViewStart> ParsePageViewStart(std::wstring_view argument) {
  const std::size_t blank = argument.find(L' ');
  if (blank == std::wstring_view::npos || blank == 0 || blank > 7) return std::nullopt;
  int descriptor = 0;
  for (const wchar_t c : argument.substr(0, blank)) {
    if (c < L'0' || c > L'9') return std::nullopt;
    descriptor = descriptor * 10 + (c - L'0');
  }
  if (descriptor > kMaxViewDescriptor) return std::nullopt;
  const std::wstring_view kind = argument.substr(blank + 1);
  if (kind != L"page" && kind != L"member") return std::nullopt;
  return PageViewStart{descriptor, kind == L"member"};
}

CRequestDispatcher::CRequestDispatcher(RequestDispatchParts parts) : m_parts(WithDefaults(std::move(parts))) {}

std::wstring CRequestDispatcher::Refuse(std::wstring_view what, const PeerCredentials& peer) {
  LogStatus(L"CServiceInterface: refused " + std::wstring(what) + L" from process " + std::to_wstring(peer.pid) +
            L" (uid " + std::to_wstring(peer.uid) + L")");
  return L"FAIL";
}

std::wstring CRequestDispatcher::Dispatch(std::wstring_view text, const PeerCredentials& peer, ClientWork* handOff) {
  const CoreRequest request = ParseCoreRequest(text);
  switch (request.kind) {
    case CoreRequestKind::Malformed: return L"FAIL";
    case CoreRequestKind::Other: return L"";
    default: break;
  }
  if (!peer.valid) return Refuse(L"a request of an unknown sender", peer);
  switch (request.kind) {
    case CoreRequestKind::ContentFilter: return HandleContentFilterRequest(request, peer, handOff);
    case CoreRequestKind::Registry: return HandleRegistryRequest(request, peer);
    case CoreRequestKind::AccessProtection: return HandleAccessProtectionRequest(request, peer);
    case CoreRequestKind::Admin: return HandleAdminRequest(request, peer);
    default: return L"FAIL";
  }
}

std::wstring CRequestDispatcher::HandleContentFilterRequest(const CoreRequest& request, const PeerCredentials& peer,
                                                            ClientWork* handOff) {
  const std::wstring& command = request.command;
  CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"Request from client", command);
  const bool root = IsRoot(peer);
  if (!root && request.userSid != UserSidOfUid(peer.uid)) return Refuse(command + L" for another user", peer);
  if (!root && ActsForEveryUser(command)) return Refuse(command, peer);

  if (command == L"RefreshUserData") {
    auto sessions = m_parts.sessions();
    if (sessions == nullptr || sessions->FindFilter(request.userSid) == nullptr) return L"FAIL";
    // The refresh asks the user's client for every list. Filters live until
    // the service's stop, which waits for this work first.
    ClientWork refresh{request.userSid, command, [sessions, sid = request.userSid]() -> std::wstring {
                         CFilter* filter = sessions->FindFilter(sid);
                         if (filter == nullptr) return L"FAIL";
                         filter->Lists().RefreshUserData();
                         return L"OK";
                       }};
    if (handOff == nullptr) return refresh.run();
    *handOff = std::move(refresh);
    return {};
  }
  if (command == L"OpenInDesktop" || command == L"StartPageView") return HandleDesktopRequest(request, peer);
  if (command == L"UpdateClientState") {
    // Her client's state steers her filtering: "filtering off" exempts her
    // programs from the refusal without a logon, now and after a restart
    // (member_record.h). Only the client the core started for her reports
    // it, never another program of hers.
    if (!root && (peer.pid <= 0 || !m_parts.isGenuineClient(peer))) {
      return Refuse(command + L" (not her genuine client)", peer);
    }
    auto sessions = m_parts.sessions();
    if (!sessions || !sessions->UpdateClientState(request.userSid, ReadSigned32(request.argument1))) return L"FAIL";
    return L"OK";
  }
  if (command == L"SetRedirectUrl" || command == L"SetLocale" || command == L"SetAffID" ||
      command == L"DisableFeatures" || command == L"SetClientPath") {
    if (command == L"SetClientPath" && !m_parts.isTrustedClientPath(request.argument1)) {
      return Refuse(L"SetClientPath to a program that others could change", peer);
    }
    auto sessions = m_parts.sessions();
    if (!sessions) return L"FAIL";
    if (command == L"SetRedirectUrl") sessions->SetRedirectUrl(request.argument1);
    if (command == L"SetLocale") sessions->SetLocale(request.argument1);
    if (command == L"SetAffID") sessions->SetAffID(request.argument1);
    if (command == L"DisableFeatures") sessions->DisableFeatures(ReadUnsigned64(request.argument1));
    if (command == L"SetClientPath") sessions->SetClientPath(request.argument1);
    return L"OK";
  }
  if (command == L"KillConnections" || command == L"IgnoreAppWithCertificateName" ||
      command == L"BlockConnectionsByProcessId" || command == L"WhitelistConnectionByConnectionId") {
    if (command == L"BlockConnectionsByProcessId" && !root) {
      const std::int32_t processId = ReadSigned32(request.argument1);
      const auto owner = processId > 0 ? m_parts.processOwner(static_cast<std::uint64_t>(processId)) : std::nullopt;
      if (!owner || *owner != peer.uid) return Refuse(L"BlockConnectionsByProcessId of another user's process", peer);
    }
    auto firewall = m_parts.firewall();
    if (!firewall) return L"FAIL";
    if (command == L"KillConnections") firewall->KillConnections(request.userSid);
    if (command == L"IgnoreAppWithCertificateName") firewall->IgnoreAppWithCertificateName(request.argument1);
    if (command == L"BlockConnectionsByProcessId") {
      firewall->BlockConnectionsByProcessId(
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(ReadSigned32(request.argument1))));
    }
    if (command == L"WhitelistConnectionByConnectionId") {
      const std::uint64_t id = ReadUnsigned64(request.argument1);
      if (id != 0) firewall->WhitelistConnectionById(id);
    }
    return L"OK";
  }
  return L"FAIL";
}

std::wstring CRequestDispatcher::HandleDesktopRequest(const CoreRequest& request, const PeerCredentials& peer) {
  const bool root = IsRoot(peer);
  if (request.command == L"OpenInDesktop") {
    // The sender's own browser, as the sender: root has no desktop here.
    // Only her genuine client asks; any other program of hers can start
    // her browser itself and needs no process of root's for it.
    if (root || peer.pid <= 0 || !m_parts.isGenuineClient(peer)) return Refuse(request.command, peer);
    return m_parts.openInDesktop(peer, request.argument1) ? L"OK" : L"FAIL";
  }
  // StartPageView: only her genuine client asks; the view it shows must not
  // carry the suite's group, which the client cannot drop for what it starts.
  const std::optional<PageViewStart> start = ParsePageViewStart(request.argument1);
  if (root || peer.pid <= 0 || !start || !m_parts.isGenuineClient(peer)) return Refuse(request.command, peer);
  return m_parts.startPageView(peer, *start) ? L"OK" : L"FAIL";
}

std::wstring CRequestDispatcher::HandleRegistryRequest(const CoreRequest& request, const PeerCredentials& peer) {
  RegistryCaller caller;
  caller.uid = peer.uid;
  if (!IsRoot(peer)) {
    caller.userName = m_parts.userName(peer.uid);
    caller.sid = UserSidOfUid(peer.uid);
  }
  // The member's own hive is hers to write with any program; the machine
  // key only through her genuine client.
  caller.genuineClient = !IsRoot(peer) && request.baseKey == L"hklm" && m_parts.isGenuineClient(peer);
  if (!MayCarryOutRegistryRequest(request, caller)) {
    return Refuse(L"registry " + request.operation + L" of " + request.baseKey + L"\\" + request.path, peer);
  }
  if (request.operation == L"set-value") {
    LogStatus(request.path + L" " + request.valueName + L" " + std::to_wstring(ReadSigned32(request.value)));
  }
  return CarryOutRegistryRequest(request, caller);
}

std::wstring CRequestDispatcher::HandleAccessProtectionRequest(const CoreRequest& request,
                                                               const PeerCredentials& peer) {
  CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"Request from client", request.command);
  const bool start = request.command == L"StartAccessProtection";
  if (!start && request.command != L"StopAccessProtection") return L"FAIL";
  const AccessProtectionSteps steps = m_parts.accessProtection();
  const auto& mayCarryOut = start ? steps.mayStart : steps.mayStop;
  if (mayCarryOut && !mayCarryOut(peer)) return Refuse(request.command, peer);
  if (start && steps.start) steps.start();
  if (!start && steps.stop) steps.stop();
  return L"OK";
}

std::wstring CRequestDispatcher::HandleAdminRequest(const CoreRequest& request, const PeerCredentials& peer) {
  // The secret (a password or its digest) never goes to the log.
  CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(L"Request from client", request.command);
  if (request.command == L"SetAdministrator") {
    // Only the client's own login reply names the parent; a member's own
    // program would otherwise make itself the parent.
    if (!IsRoot(peer) && !m_parts.isGenuineClient(peer)) return Refuse(L"SetAdministrator", peer);
    return m_parts.adminCheck->SetAdministrator(request.user, request.secret) ? L"OK" : L"FAIL";
  }
  if (request.command != L"VerifyAdministrator" && request.command != L"VerifyAccessCode") return L"FAIL";
  // Each source of guesses waits on its own: a member's programs never
  // hold back the parent at her genuine client's dialog.
  const AdminCheckCaller caller{peer.uid, !IsRoot(peer) && m_parts.isGenuineClient(peer)};
  if (request.command == L"VerifyAdministrator") {
    switch (m_parts.adminCheck->Verify(caller, request.user, request.secret)) {
      case AdminVerdict::Verified: return L"OK";
      case AdminVerdict::Refused:
        LogStatus(L"CServiceInterface: the parent's name or password was wrong (uid " + std::to_wstring(peer.uid) +
                  L")");
        return L"FAIL";
      case AdminVerdict::TooSoon: return Refuse(L"a parent's check before the wait after a failed one", peer);
    }
  }
  if (request.command == L"VerifyAccessCode") {
    switch (m_parts.adminCheck->VerifyAccessCode(caller, request.secret)) {
      case AdminVerdict::Verified: return L"OK";
      case AdminVerdict::Refused:
        LogStatus(L"CServiceInterface: the administrator access code was wrong (uid " + std::to_wstring(peer.uid) +
                  L")");
        return L"FAIL";
      case AdminVerdict::TooSoon: return Refuse(L"a parent's check before the wait after a failed one", peer);
    }
  }
  return L"FAIL";
}

}  // namespace core::service
