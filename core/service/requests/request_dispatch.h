// CRequestDispatcher: carries out one request of the core's request pipe for
// the process that sent it, and gives the answer: "OK", "FAIL", or an empty
// answer for a well-formed document with another root element.
//
// Who may ask what (the sender's uid and pid come from the kernel):
// - "usersid" must be the sender's own SID unless the sender is root;
// - SetRedirectUrl, SetLocale, SetAffID, DisableFeatures,
//   IgnoreAppWithCertificateName, SetClientPath and
//   WhitelistConnectionByConnectionId act for every user: root only;
//   SetClientPath also needs a root-owned program that group and others
//   cannot write, on a root-owned path;
// - BlockConnectionsByProcessId acts only on the sender's own processes
//   unless the sender is root;
// - UpdateClientState only from root or her genuine client: the state
//   decides whether she is filtered while logged off;
// - OpenInDesktop opens an http or https address for the sender, as the
//   sender (never for root);
// - StartPageView starts the client's view program for the sender (never
//   for root), only for her genuine client: argument "<descriptor> page"
//   or "<descriptor> member", the client's end of the view's channel under
//   that number, which the core copies from the client process itself; a
//   view of the client's pages runs as the suite's view account, a
//   "member" one (an outside page, the file writer) as the sender
//   (platform/launch/view_start.h);
// - registry requests: registry_request.h;
// - admin requests (admin_check.h): "SetAdministrator" only from root or the
//   genuine client program; "VerifyAdministrator" and "VerifyAccessCode"
//   from anyone, each caller held back after a failed check. The request's
//   secret is never logged.
// - "ap" StartAccessProtection and StopAccessProtection: whom the steps'
//   checks let through (root and the user's genuine client, in the
//   service).
// A refusal answers "FAIL" and is logged.
//
// Work that asks a user's client (RefreshUserData: the refresh asks the
// client for the user's lists) can be handed back to the caller as
// ClientWork instead of being done, so that the caller runs it off the
// pipe's serving thread (CServiceInterface, client_work_queue.h); its
// result is the answer.
//
// Threads: the request pipe's server thread, one request at a time; handed
// back work on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/requests/access_protection_steps.h"
#include "core/service/admincheck/admin_check.h"
#include "core/service/requests/core_request.h"
#include "core/service/requests/firewall_commands.h"
#include "core/service/session/session_manager.h"
#include "platform/pipe/pipe_connection.h"

namespace core::service {

// A StartPageView request: the number of the view's end of its channel in
// the client process, and whether the view runs as the member.
struct PageViewStart {
  int descriptor = -1;
  bool asMember = false;
};
// "<decimal descriptor> page" or "<decimal descriptor> member"; nullopt for
// anything else.
std::optional<PageViewStart> ParsePageViewStart(std::wstring_view argument);

// What the commands reach. Each part left empty gets the service's own.
struct RequestDispatchParts {
  // default: the process-wide manager, made when missing
  std::function<std::shared_ptr<CSessionManager>()> sessions;
  // default: the running firewall plug-in (null while none runs)
  std::function<std::shared_ptr<IFirewallCommands>()> firewall;
  // default: CurrentAccessProtectionSteps() at each request
  std::function<AccessProtectionSteps()> accessProtection;
  // The uid a process runs as; default: from /proc. nullopt: no such process.
  std::function<std::optional<std::uint32_t>(std::uint64_t processId)> processOwner;
  // Whether a client program path may be handed to every user's filter;
  // default: platform/launch's trusted-executable check.
  std::function<bool(std::wstring_view path)> isTrustedClientPath;
  // The user name of a uid; default: the local accounts. Empty: none.
  std::function<std::wstring(std::uint32_t uid)> userName;
  // Whether the sender is the installed client program (a root-owned
  // program that nobody else can change, in the install folder that the
  // root-written "Dir" names); default: that check on the sender's program.
  std::function<bool(const platform::pipe::PeerCredentials& peer)> isGenuineClient;
  // Opens a web address with the sender's browser, started as the sender
  // in the sender's session without the suite's group; default:
  // platform/launch's OpenAddressInUserDesktop. False when refused.
  std::function<bool(const platform::pipe::PeerCredentials& peer, std::wstring_view address)> openInDesktop;
  // Starts the client's HTML view program (beside the sender's recorded
  // client program) in the sender's session with the channel her client
  // names; default: platform/launch's StartViewForMember with the socket
  // copied from the recorded client. False when refused.
  std::function<bool(const platform::pipe::PeerCredentials& peer, const PageViewStart& start)> startPageView;
  // The parent's password check; default: one of the dispatcher's own.
  std::shared_ptr<CAdminCheck> adminCheck;
};

// Work of a request that asks the client of `user` (a SID); `run` gives the
// request's answer.
struct ClientWork {
  std::wstring user;
  std::wstring kind;  // the command
  std::function<std::wstring()> run;
};

class CRequestDispatcher {
 public:
  explicit CRequestDispatcher(RequestDispatchParts parts = {});

  // The answer to `request` from `peer`. A peer whose credentials the kernel
  // did not give is refused everything. With `handOff`, work that asks a
  // client is not done but stored there, and the answer is empty: the
  // work's result is the answer.
  std::wstring Dispatch(std::wstring_view request, const platform::pipe::PeerCredentials& peer,
                        ClientWork* handOff = nullptr);

  std::wstring HandleContentFilterRequest(const CoreRequest& request, const platform::pipe::PeerCredentials& peer,
                                          ClientWork* handOff = nullptr);
  // OpenInDesktop and StartPageView: work root does in the sender's desktop.
  std::wstring HandleDesktopRequest(const CoreRequest& request, const platform::pipe::PeerCredentials& peer);
  std::wstring HandleRegistryRequest(const CoreRequest& request, const platform::pipe::PeerCredentials& peer);
  std::wstring HandleAccessProtectionRequest(const CoreRequest& request,
                                             const platform::pipe::PeerCredentials& peer);
  std::wstring HandleAdminRequest(const CoreRequest& request, const platform::pipe::PeerCredentials& peer);

 private:
  std::wstring Refuse(std::wstring_view what, const platform::pipe::PeerCredentials& peer);

  RequestDispatchParts m_parts;
};

}  // namespace core::service
