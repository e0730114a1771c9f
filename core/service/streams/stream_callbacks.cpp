#include "core/service/streams/stream_callbacks.h"
#include "core/service/streams/verdict_actions.h"

#include <cstdio>
#include <cwchar>
#include <string_view>

#include "common/text/url.h"
#include "core/service/client/client_state.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/filter/filter_log.h"
#include "core/service/session/session_accounts.h"
#include "core/service/session/session_manager.h"
#include "platform/nrvfire/fw_address.h"
#include "platform/nrvfire/fw_ids.h"
#include "platform/text/codec.h"

namespace core::service {

using NrvFire::FW_ACTION;
using NrvFire::FWSTATUS;

namespace {

constexpr std::uint32_t kActionTimeoutSeconds = 30;

// A shorter body gains nothing by passing unseen: it comes in one or two
// reads anyway, and its last byte would take a read of its own.
constexpr std::uint64_t kMinPlainPass = 16 * 1024;

// Lets the rest of the body of the server's answer in hand go to the
// program without a callback per chunk; only its last byte comes back, so
// the answer's end (and what follows it) is still seen. Under the
// exchange's lock, with the chunk's action set to allow.
void PassPlainBody(NrvFire::IActionHandler* handler, HttpResponseFramer& responses) {
  const std::uint64_t ahead = responses.PlainAhead();
  if (handler == nullptr || ahead < kMinPlainPass) return;
  if (handler->PassNextBytes(ahead) == NrvFire::FWSTATUS_SUCCESS) responses.Skip(ahead);
}

void Trace(std::wstring_view text) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

void Trace(std::wstring_view text, std::wstring_view detail) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatusDetail(text, detail);
}

// A fixed text is measured only when its line is written: most lines are
// not, and a connection's callbacks pass many.
template <std::size_t N>
void Trace(const wchar_t (&text)[N]) {
  if (FilterLogOn()) Trace(std::wstring_view(text));
}

template <std::size_t N>
void Trace(const wchar_t (&text)[N], std::wstring_view detail) {
  if (FilterLogOn()) Trace(std::wstring_view(text), detail);
}

// The dump is built only when it will be written.
void TraceDump(std::wstring_view text, const ConnectionRecordPtr& record) {
  if (!FilterLogOn()) return;
  if (auto log = CCoreDebugLog::Current()) log->LogStatusDetail(text, record->Dump());
}

std::uint16_t NetworkToHost(std::uint16_t port) { return static_cast<std::uint16_t>((port >> 8) | (port << 8)); }
std::uint16_t HostToNetwork(std::uint16_t port) { return NetworkToHost(port); }

// IPv6 too: the relay takes IPv6 connections, and their records must name
// the address like any other (the SSL site check and the redirects use it).
std::wstring GetRemoteAddressText(const NrvFire::IConnection& connection) {
  return NrvFire::FormatIPAddress(connection.GetRemoteAddress());
}

std::wstring GetProcessImagePath(const NrvFire::IProcess* process) {
  return process != nullptr ? process->GetImagePath() : std::wstring();
}

NetAction AskTheFilter(FilterCall call, CFilter& filter, const ConnectionRecordPtr& record,
                       const CStreamBuffer* chunk) {
  switch (call) {
    case FilterCall::ConnectInbound:
      return filter.ConnectInbound(*record);
    case FilterCall::ConnectOutbound:
      return filter.ConnectOutbound(*record);
    case FilterCall::InspectInbound:
      return chunk != nullptr ? filter.InspectInbound(*record, *chunk) : NetAction_Error;
    case FilterCall::InspectOutbound:
      return chunk != nullptr ? filter.InspectOutbound(*record, *chunk) : NetAction_Error;
    case FilterCall::InspectTlsHello:
      return chunk != nullptr ? filter.InspectTlsHello(*record, *chunk) : NetAction_Error;
    case FilterCall::ShouldRedirect:
      return filter.ShouldRedirectConnection(*record);
  }
  return NetAction_Error;
}

void TraceRedirect(const CConnectionRecord& record) {
  if (!FilterLogOn()) return;
  Trace(L"REDIRECT OUT id=" + std::to_wstring(record.m_id) + L" addr=" + record.m_address + L":" +
        std::to_wstring(record.m_port) + L" sid=" + record.m_sid + L" app=" + record.m_app);
}

void TraceStream(const CConnectionRecord& record, const CStreamBuffer& chunk, bool inbound) {
  if (!FilterLogOn()) return;
  std::wstring text = platform::text::Cp1252ToWide(chunk.GetText());
  if (text.size() > 50) text.resize(48);
  Trace(std::wstring(L"STREAM ") + (inbound ? L"In" : L"Out") + L" id=" + std::to_wstring(record.m_id) +
        L" sid=" + record.m_sid + L" port=" + std::to_wstring(record.m_port) + text);
}

}  // namespace

std::optional<NrvFire::FW_ADDRESS> ParseIPv4Address(std::wstring_view text) {
  const auto bytes = common::text::ParseStrictDottedQuad(text);
  if (!bytes) return std::nullopt;
  return NrvFire::MakeIPv4Address((*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]);
}

std::optional<NrvFire::FW_ADDRESS> ParseIPAddress(std::wstring_view text) {
  NrvFire::FW_ADDRESS address;
  if (text.find(L':') != std::wstring_view::npos) {
    if (NrvFire::ParseIPv6Address(text, address)) return address;
    return std::nullopt;
  }
  return ParseIPv4Address(text);
}

CStreamInspector::CStreamInspector() : CStreamInspector(StreamInspectorParts{}) {}

CStreamInspector::CStreamInspector(StreamInspectorParts parts) : m_parts(std::move(parts)) {
  m_decideWithoutWaiting = !m_parts.askFilter;
  if (!m_parts.sessions) m_parts.sessions = [] { return CSessionManager::Current(); };
  if (!m_parts.askFilter) m_parts.askFilter = AskTheFilter;
}

CStreamInspector::~CStreamInspector() {
  // Nothing still pending may reach this inspector or its requests once it
  // goes: answers that come later find their decision closed.
  CloseJobs(0, true);
  m_workers.Stop();
  Trace(L"Stream Inspector Terminated.  Removing all connections - ", std::to_wstring(m_connections.Count()));
  m_connections.RemoveAll();
  {
    std::lock_guard guard(m_blockedLock);
    m_blockedProcesses.clear();
    m_anyBlocked.store(false);
  }
  Trace(L"Stream Inspector connections have been released", std::to_wstring(m_connections.Count()));
}

// ---- registration ----------------------------------------------------------------

std::int32_t CStreamInspector::RegisterPlugin(NrvFire::IPyrolithControl* control) {
  if (control == nullptr) return static_cast<std::int32_t>(0x80000005u);
  m_control.store(control);
  NrvFire::IStreamInspectSink* sink = nullptr;
  const FWSTATUS result =
      control->RegisterUserModePlugin(kStreamInspectorPluginId, this, NrvFire::IID_IStreamInspectSink, &sink);
  if (result != 0) {
    wchar_t text[64];
    std::swprintf(text, 64, L"Error calling RegisterUserModePlugin: %08x.\n", static_cast<unsigned>(result));
    if (auto log = CCoreDebugLog::Current()) log->LogError(text, static_cast<DWORD>(result));
    return result;
  }
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(L"RegisterUserModePlugin was successfully.\n");
  m_pSink.store(sink);
  if (sink != nullptr) return 0;
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(L"RegisterUserModePlugin returned null PluginInterfaceSink.\n");
  return static_cast<std::int32_t>(0x80000001u);
}

void CStreamInspector::UnregisterPlugin() {
  // Forgotten only after the engine returned: callbacks still running look
  // up their process's user through it.
  if (NrvFire::IPyrolithControl* control = m_control.load()) control->UnregisterById(kStreamInspectorPluginId);
  m_control.store(nullptr);
  m_pSink.store(nullptr);
}

void CStreamInspector::OnUnregistered() {
  // Called once no callback of the registration runs any more; its
  // connections, still open or not, are never shown to this inspector again.
  Trace(L"Stream Inspector unregistered.  Removing all connections - ", std::to_wstring(m_connections.Count()));
  CloseJobs(0, true);
  m_connections.RemoveAll();
}

// ---- commands ----------------------------------------------------------------------

void CStreamInspector::KillConnections(std::wstring_view userSid) { m_connections.TerminateBySid(userSid); }

void CStreamInspector::BlockConnectionsByProcessId(std::uint64_t processId) {
  // A record without a process has the process id 0: blocking "process 0"
  // (an unknown program) must not end every such connection.
  if (processId == 0) return;
  {
    std::lock_guard guard(m_blockedLock);
    m_blockedProcesses.push_back(processId);
    m_anyBlocked.store(true);
  }
  m_connections.TerminateByProcessId(processId);
}

std::vector<std::uint64_t> CStreamInspector::BlockedProcesses() const {
  std::lock_guard guard(m_blockedLock);
  return m_blockedProcesses;
}

bool CStreamInspector::IsProcessBlocked(std::uint64_t processId) const {
  if (processId == 0 || !m_anyBlocked.load()) return false;
  std::lock_guard guard(m_blockedLock);
  for (std::uint64_t blocked : m_blockedProcesses) {
    if (blocked == processId) return true;
  }
  return false;
}

std::wstring CStreamInspector::GetUserSidOfProcess(std::uint64_t processId) const {
  NrvFire::IPyrolithControl* control = m_control.load();
  if (control == nullptr) return {};
  NrvFire::IProcessInfoService* service = nullptr;
  if (control->GetProcessInfoService(&service, NrvFire::IID_IProcessInfoService) != 0 || service == nullptr) return {};
  std::wstring sid;
  NrvFire::IProcessInfo* info = nullptr;
  if (service->GetProcessInfo(processId, 0, &info) == 0 && info != nullptr) {
    sid = info->GetUserSid();
    info->Release();
  }
  service->Release();
  return sid;
}

const std::wstring& CStreamInspector::UserSidOf(NrvFire::IConnection& connection, NrvFire::IProcess* process,
                                                std::wstring& read) const {
  // The engine read the process's user when the connection arrived; asking
  // its process service again would read /proc for the same answer.
  if (process != nullptr) return process->GetUserSid();
  read = GetUserSidOfProcess(connection.GetProcessId());
  return read;
}

void CStreamInspector::SetAction(NrvFire::IActionHandler* handler, FW_ACTION action) const {
  if (m_stopping.load()) action = NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION;
  if (handler != nullptr) handler->SetAction(action, 0, kActionTimeoutSeconds, 0);
}

// ---- records ----------------------------------------------------------------------

CFilter* CStreamInspector::FilterWithoutLogon(CSessionManager& sessions, const std::wstring& sid, CFilter* filter,
                                              bool loggedOn, NrvFire::IActionHandler* handler, bool mayWait) {
  CSessionManager::UserFilter user{filter, loggedOn};
  // A person's logon that the session watch has not brought yet: the logon
  // sessions are read again (at most once a second, never on a loop).
  const bool person = IsFilteredUserSid(sid);
  if (mayWait && person && sessions.RefreshLogons()) {
    user = sessions.FindUserFilter(sid);
    if (user.filter != nullptr && user.loggedOn) return user.filter;
  }
  // Whether she is a member is root's record, whenever the core meets her.
  if (sessions.RefusesWithoutLogon(sid, user)) {
    // Nobody of hers is there to ask, and her programs must not pass.
    Trace(L"No session of this member.So refusing it", sid);
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    return nullptr;
  }
  // Filtering off at her client: her filter decides, as while she was on.
  if (user.filter != nullptr && user.filter->Client().StoredClientState() == ClientState_Disabled) return user.filter;
  if (sessions.SessionCount() == 0) {
    SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    return nullptr;
  }
  Trace(L"No filter for this UserSID", sid);
  // Root and the system accounts (daemons, nobody) never get a filter:
  // like a session without one, they pass from their first connection on,
  // before any session of theirs is known. So does a person who is no
  // member while she has no logon (the parent's own account, accounts the
  // parent does not filter): no filter or member record is made for a
  // connection.
  const bool systemAccount = UidOfUserSid(sid).has_value() && !person;
  if (!sessions.IsUnknownUser(sid) || systemAccount) {
    Trace(L"This is valid SID.So allowing it", sid);
    SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    return nullptr;
  }
  Trace(L"Treating it as Unknown user as we dont have session", sid);
  std::wstring account;
  if (LookupAccountNameFromSid(sid, account)) {
    Trace(L"This is valid SID.So allowing it", account);
    SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    return nullptr;
  }
  Trace(L"This is Invalid SID.So blocking it", sid);
  SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
  return nullptr;
}

ConnectionRecordPtr CStreamInspector::FindOrCreateRecord(NrvFire::IConnection* connection,
                                                         NrvFire::IProcess* process,
                                                         NrvFire::IActionHandler* handler, bool mayWait) {
  if (connection == nullptr) return nullptr;
  if (m_stopping.load()) {
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    return nullptr;
  }
  const std::uint64_t id = connection->GetConnectionId();
  if (id != 0) {
    if (ConnectionRecordPtr found = m_connections.FindById(id)) {
      if (FilterLogOn()) Trace(L"Already found connection in list. id=" + std::to_wstring(id));
      return found;
    }
  }

  std::shared_ptr<CSessionManager> sessions = m_parts.sessions();
  // In provider mode the socket filter in each program has decided its
  // connections, in the firewall engine's place.
  if (!sessions || sessions->ProviderModeOn()) {
    SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    return nullptr;
  }

  // The record keeps its own copy.
  std::wstring read;
  std::wstring sid = UserSidOf(*connection, process, read);

  // A logged-on user's filter takes no lock of the manager's.
  const CSessionManager::UserFilter user = sessions->FindUserFilter(sid);
  CFilter* filter = user.filter;
  if (filter == nullptr || !user.loggedOn) {
    filter = FilterWithoutLogon(*sessions, sid, user.filter, user.loggedOn, handler, mayWait);
    if (filter == nullptr) return nullptr;
  }

  const std::uint16_t port = NetworkToHost(connection->GetRemotePort());
  std::wstring address = GetRemoteAddressText(*connection);
  std::wstring app = GetProcessImagePath(process);
  const std::uint64_t processId = process != nullptr ? process->GetProcessId() : 0;
  const bool isSSL = port == 443;

  // The texts were made for this record: it takes them over.
  ConnectionRecordPtr record =
      id != 0 ? m_connections.AddRecord(id, std::move(sid), std::move(address), port, std::move(app), processId,
                                        isSSL, filter)
              : CreateConnectionRecord(id, std::move(sid), std::move(address), port, std::move(app), processId,
                                       isSSL, filter);
  if (!record) return nullptr;
  if (IsProcessBlocked(record->m_processId)) {
    TraceDump(L"Process is in blocked list.  Marking connection as terminated", record);
    record->m_action.store(NetAction_Terminate);
  }
  TraceDump(L"Creating connection", record);
  return record;
}

// ---- connect -----------------------------------------------------------------------

FWSTATUS CStreamInspector::ConnectInbound(NrvFire::IRequest* request) { return Connect(request, Direction::Inbound); }
FWSTATUS CStreamInspector::ConnectOutbound(NrvFire::IRequest* request) {
  return Connect(request, Direction::Outbound);
}

FWSTATUS CStreamInspector::Connect(NrvFire::IRequest* request, Direction direction) {
  if (request == nullptr) return NrvFire::FWSTATUS_SUCCESS;
  const DecisionLogScope logScope;
  NrvFire::IActionHandler* handler = request->GetActionHandler();
  ConnectionRecordPtr record =
      FindOrCreateRecord(request->GetConnection(), request->GetProcess(), handler, request->CallerMayWait());
  if (!record) return NrvFire::FWSTATUS_SUCCESS;
  TraceDump(L"[KSD_WSS] CStreamInspector::Connect() - Connection Record : ", record);

  const std::int32_t state = record->m_action.load();
  if (state == NetAction_Terminate) {
    Trace(L"[KSD_WSS] CStreamInspector::Connect(); pConnectionRecord->m_action = NetAction_Terminate");
    TraceDump(L"Terminating Connection", record);
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    Trace(L"[KSD_WSS] CStreamInspector::Connect(); pIo->GetActionHandler()->SetAction() to "
          L"NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION");
    return NrvFire::FWSTATUS_SUCCESS;
  }
  if (state == NetAction_Whitelist) {
    Trace(L"[KSD_WSS] CStreamInspector::Connect(); - pConnectionRecord->m_action == NetAction_Whitelist");
    SetAction(handler, NrvFire::FW_ACTION_ALLOW);
    return NrvFire::FWSTATUS_SUCCESS;
  }

  Trace(L"[KSD_WSS] CStreamInspector::Connect() - Calling pIo->NeedTcpStreamData();");
  request->NeedTcpStreamData();
  Trace(L"[KSD_WSS] CStreamInspector::Connect() - Finished pIo->NeedTcpStreamData();");

  CFilter* filter = record->m_pFilter;
  if (filter != nullptr && !request->CallerMayWait() && m_decideWithoutWaiting && m_pSink.load() != nullptr) {
    // The application question's answer is read on the connection's own
    // loop, as a site question's is: no exchange-loop wake-up and no post
    // back for it.
    return ConnectOnLoop(request, record, direction, request->NetworkReactor());
  }
  const NetAction verdict = filter == nullptr ? NetAction_Error
                                              : m_parts.askFilter(direction == Direction::Outbound
                                                                     ? FilterCall::ConnectOutbound
                                                                     : FilterCall::ConnectInbound,
                                                                 *filter, record, nullptr);
  ApplyConnectVerdict(handler, record, verdict);
  Trace(L"[KSD_WSS] CStreamInspector::Connect() - return FWSTATUS_SUCCESS");
  return NrvFire::FWSTATUS_SUCCESS;
}

void CStreamInspector::ApplyConnectVerdict(NrvFire::IActionHandler* handler, const ConnectionRecordPtr& record,
                                           NetAction verdict) const {
  // A redirect was carried out by RedirectOutboundConnect before this call.
  const VerdictAction step = EngineActionFor(verdict);
  if (step.action != NrvFire::FW_ACTION_INVALID) {
    if (step.action == NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION) TraceDump(L"Blocking Connection", record);
    if (step.action == NrvFire::FW_ACTION_ALLOW) Trace(L"Allowing Connection");
    SetAction(handler, step.action);
    Trace(step.connectTrace);
  }
}

bool CStreamInspector::DecidesConnectWithoutWaiting(NrvFire::IRequest* request) {
  if (request == nullptr || !m_decideWithoutWaiting || m_pSink.load() == nullptr || m_stopping.load()) return false;
  NrvFire::IConnection* connection = request->GetConnection();
  if (connection == nullptr) return false;
  std::shared_ptr<CSessionManager> sessions = m_parts.sessions();
  if (!sessions) return false;
  std::wstring read;
  const CSessionManager::UserFilter user = sessions->FindUserFilter(UserSidOf(*connection, request->GetProcess(), read));
  // A user not logged on is looked up again where that may wait. Judged as
  // for an outbound connection, whose rules ask the most.
  return user.filter != nullptr && user.loggedOn &&
         !CConnectRules::RedirectMayWait(true, NetworkToHost(connection->GetRemotePort()));
}

// ---- data chunks -------------------------------------------------------------------

FWSTATUS CStreamInspector::InspectInbound(NrvFire::IRequest* request) { return Inspect(request, Direction::Inbound); }
FWSTATUS CStreamInspector::InspectOutbound(NrvFire::IRequest* request) {
  return Inspect(request, Direction::Outbound);
}

void CStreamInspector::Complete(NrvFire::IRequest* request, Direction direction) {
  NrvFire::IStreamInspectSink* sink = m_pSink.load();
  if (sink == nullptr) return;
  if (direction == Direction::Inbound) {
    sink->InspectInboundCompleted(request);
  } else {
    sink->InspectOutboundCompleted(request);
  }
}

FWSTATUS CStreamInspector::Inspect(NrvFire::IRequest* request, Direction direction) {
  if (request == nullptr) return NrvFire::FWSTATUS_SUCCESS;
  const DecisionLogScope logScope;
  const bool inbound = direction == Direction::Inbound;
  NrvFire::IActionHandler* handler = request->GetActionHandler();
  NrvFire::IConnection* connection = request->GetConnection();
  ConnectionRecordPtr record = FindOrCreateRecord(connection, request->GetProcess(), handler, false);
  if (!record) {
    Trace(L"[KSD_WSS] CStreamInspector::Inspect() - pConnectionRecord == NULL");
    return NrvFire::FWSTATUS_SUCCESS;
  }
  // Without a sink a pending answer could never be given; the action set
  // then applies at once.
  const FWSTATUS pending = m_pSink.load() != nullptr ? NrvFire::FWSTATUS_PENDING : NrvFire::FWSTATUS_SUCCESS;
  const wchar_t* completedTrace = inbound
                                      ? L"[KSD_WSS] CStreamInspector::Inspect() - m_pSink->InspectInboundCompleted(pIo); finished"
                                      : L"[KSD_WSS] CStreamInspector::Inspect() - m_pSink->InspectOutboundCompleted(pIo); finished";

  const std::int32_t state = record->m_action.load();
  if (state == NetAction_Terminate || state == NetAction_Whitelist) {
    if (state == NetAction_Terminate) {
      Trace(L"[KSD_WSS] CStreamInspector::Inspect() - Terminating Connection pConnectionRecord->m_action = "
            L"NetAction_Terminate");
      TraceDump(L"Terminating Connection", record);
      SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    } else {
      Trace(L"[KSD_WSS] CStreamInspector::Inspect() - pConnectionRecord->m_action == NetAction_Whitelist");
      // A head held back when the connection was exempted goes out first,
      // or the server would get the request without its beginning.
      const std::string held = inbound ? std::string() : record->Http().m_requests.TakeHeld();
      if (!held.empty() && connection != nullptr && m_pSink.load() != nullptr &&
          m_pSink.load()->InjectOutbound(connection->GetInjectionEndpoint(),
                                         reinterpret_cast<const std::uint8_t*>(held.data()), held.size()) != 0) {
        SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
      } else {
        SetAction(handler, NrvFire::FW_ACTION_ALLOW);
      }
    }
    Complete(request, direction);
    Trace(completedTrace);
    Trace(L"[KSD_WSS] CStreamInspector::Inspect() - return FWSTATUS_PENDING;");
    return pending;
  }

  // On the callback's stack: a decision that outlives the callback takes it.
  CStreamBuffer chunk(request->GetStreamData());
  if (chunk.length() == 0) {
    Trace(L"[KSD_WSS]  CStreamInspector::Inspect() -  CStreamBuffer::GetStream( pIo ) returns NULL");
    Trace(L"[KSD_WSS] CStreamInspector::Inspect() - return FWSTATUS_SUCCESS");
    return NrvFire::FWSTATUS_SUCCESS;
  }
  Trace(L"[KSD_WSS]  CStreamInspector::Inspect() - CStreamBuffer::GetStream( pIo )");
  TraceStream(*record, chunk, inbound);

  // On a connection's network thread, a question to the client is awaited
  // on that thread's loop, and its answer goes on there.
  DecideData(request, record, std::move(chunk), direction, request->NetworkReactor());
  return pending;
}

NetAction CStreamInspector::AskAboutChunk(const ConnectionRecordPtr& record, const CStreamBuffer& chunk,
                                          Direction direction) {
  CFilter* filter = record->m_pFilter;
  if (filter == nullptr) return NetAction_Error;
  if (direction == Direction::Inbound) {
    const NetAction verdict = m_parts.askFilter(FilterCall::InspectInbound, *filter, record, &chunk);
    Trace(L"[KSD_WSS]  CStreamInspector::Inspect() - pConnectionRecord->m_pFilter->InspectInbound(); Finished");
    return verdict;
  }
  const NetAction verdict = m_parts.askFilter(FilterCall::InspectOutbound, *filter, record, &chunk);
  Trace(L"[KSD_WSS]  CStreamInspector::Inspect() - pConnectionRecord->m_pFilter->InspectOutbound(); Finished");
  return verdict;
}

void CStreamInspector::ApplyChunkVerdict(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                         NetAction verdict, Direction direction) {
  NrvFire::IActionHandler* handler = request->GetActionHandler();
  NrvFire::IConnection* connection = request->GetConnection();
  const VerdictAction step = EngineActionFor(verdict);
  if (step.action != NrvFire::FW_ACTION_INVALID) {
    SetAction(handler, step.action);
    Trace(step.inspectTrace);
    // The filter would allow the rest of this answer's body unread: it
    // goes on without a callback per chunk.
    CFilter* filter = record->m_pFilter;
    if (direction == Direction::Inbound && step.action == NrvFire::FW_ACTION_ALLOW && filter != nullptr &&
        !filter->InboundNeedsEveryByte(*record)) {
      HttpExchange& http = record->Http();
      std::lock_guard guard(http.m_lock);
      if (!http.m_answered) PassPlainBody(handler, http.m_responses);
    }
    return;
  }
  // A redirect: the recorded answer goes in place of the chunk.
  if (PerformStreamInjection(record, connection, 0, direction)) {
    Trace(L"Successfully injected stream");
    SetAction(handler, NrvFire::FW_ACTION_ABSORB);
    Trace(L"[KSD_WSS]  CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -  FW_ACTION_ABSORB");
    // An answer put in place of the server's is the last thing the
    // program gets on this connection: the server's body that follows,
    // and any later answer, must not reach it.
    if (direction == Direction::Inbound) EndWithOurAnswer(record, connection);
  } else {
    Trace(L"Injected stream didn't work, so blocking and resetting");
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    Trace(L"[KSD_WSS] CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -  "
          L"FW_ACTION_BLOCK_AND_RESET_CONNECTION");
  }
}

// ---- HTTP exchanges ----------------------------------------------------------------

bool CStreamInspector::Inject(NrvFire::IStreamInspectSink* sink, const NrvFire::FW_INJECTION_ENDPOINT& endpoint,
                              bool inbound, std::string_view bytes) {
  if (sink == nullptr) return false;
  if (bytes.empty()) return true;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return (inbound ? sink->InjectInbound(endpoint, data, bytes.size())
                  : sink->InjectOutbound(endpoint, data, bytes.size())) == 0;
}

void CStreamInspector::EndWithOurAnswer(const ConnectionRecordPtr& record, NrvFire::IConnection* connection) {
  HttpExchange& http = record->Http();
  {
    std::lock_guard guard(http.m_lock);
    http.m_answered = true;
    http.m_answerPending = false;
  }
  NrvFire::IStreamInspectSink* sink = m_pSink.load();
  if (sink == nullptr || connection == nullptr) return;
  if (sink->EndInbound(connection->GetInjectionEndpoint()) != 0) {
    Trace(L"Could not end the connection after our answer", record->Dump());
  }
}

bool CStreamInspector::AnswerNow(const ConnectionRecordPtr& record, NrvFire::IConnection* connection,
                                 std::string_view before, const std::string& answer) {
  NrvFire::IStreamInspectSink* sink = m_pSink.load();
  if (connection == nullptr) return false;
  const NrvFire::FW_INJECTION_ENDPOINT endpoint = connection->GetInjectionEndpoint();
  TraceDump(L"Answering the request ourselves ", record);
  if (!Inject(sink, endpoint, true, before) || !Inject(sink, endpoint, true, answer)) return false;
  EndWithOurAnswer(record, connection);
  return true;
}

bool CStreamInspector::InspectHttpAnswers(NrvFire::IRequest* request, const ConnectionRecordPtr& record,
                                          const CStreamBuffer& chunk) {
  NrvFire::IActionHandler* handler = request->GetActionHandler();
  HttpExchange& http = record->Http();
  std::string answer;
  std::size_t cut = 0;
  {
    std::lock_guard guard(http.m_lock);
    if (http.m_answered) {
      SetAction(handler, NrvFire::FW_ACTION_ABSORB);
      return true;
    }
    if (!http.m_sawRequest) return false;
    std::vector<std::size_t>& ends = http.m_answerEnds;
    ends.clear();
    // The answer that begins belongs to the oldest request whose answer has
    // not ended, counting those that ended earlier in this chunk.
    http.m_responses.Feed(chunk.GetText(), ends, std::function<AnswerKind()>([&http, &ends] {
      return ends.size() < http.m_outstanding.size() ? http.m_outstanding[ends.size()] : AnswerKind::Body;
    }));
    // The chunk completes an answer: the server now waits for the next
    // request, which carries the acknowledgement of these bytes.
    if (handler != nullptr && !ends.empty() && ends.back() == chunk.GetText().size()) handler->MarkMessageEnd();
    bool emptied = false;
    for (std::size_t end : ends) {
      if (!http.m_outstanding.empty()) http.m_outstanding.pop_front();
      if (http.m_answerPending && http.m_outstanding.empty() && !emptied) {
        emptied = true;
        cut = end;
      }
    }
    if (!http.m_answerPending) {
      // The request being decided has an answer of ours on the record, but
      // it never went out: what comes now answers the requests before it,
      // and must not be taken for its answer.
      if (record->HasAnswer()) {
        SetAction(handler, NrvFire::FW_ACTION_ALLOW);
        PassPlainBody(handler, http.m_responses);
        return true;
      }
      return false;
    }
    if (!emptied) {
      if (http.m_responses.Lost()) {
        SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
      } else {
        // Still the server's answers to the requests before ours; the last
        // byte of each is still fed, so ours goes in right after it.
        SetAction(handler, NrvFire::FW_ACTION_ALLOW);
        PassPlainBody(handler, http.m_responses);
      }
      return true;
    }
    answer = std::move(http.m_answer);
    http.m_answer.clear();
  }
  // The server's answers up to `cut`, then ours, then the end.
  if (AnswerNow(record, request->GetConnection(), std::string_view(chunk.GetText()).substr(0, cut), answer)) {
    SetAction(handler, NrvFire::FW_ACTION_ABSORB);
  } else {
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
  }
  return true;
}

bool CStreamInspector::PerformStreamInjection(const ConnectionRecordPtr& record, NrvFire::IConnection* connection,
                                              std::uint64_t /*length*/, Direction direction) {
  if (!record || connection == nullptr) return false;
  TraceDump(L"Redirecting connection ", record);
  // The replacement goes in exactly as the filter built it: padding it with
  // zero bytes or cutting it to the chunk's length would corrupt the answer
  // the program reads.
  const std::string data = record->RedirectStream();
  if (FilterLogOn()) Trace(L"PerformStreamInjection ", platform::text::Cp1252ToWide(data));
  NrvFire::IStreamInspectSink* sink = m_pSink.load();
  if (sink == nullptr) return false;
  const NrvFire::FW_INJECTION_ENDPOINT endpoint = connection->GetInjectionEndpoint();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const FWSTATUS result = direction == Direction::Outbound ? sink->InjectOutbound(endpoint, bytes, data.size())
                                                           : sink->InjectInbound(endpoint, bytes, data.size());
  if (result != 0) {
    std::printf("Failed to inject copy of data of size %d\n", static_cast<int>(data.size()));
    std::fflush(stdout);
    return false;
  }
  return true;
}

// ---- connection redirect ---------------------------------------------------------------

FWSTATUS CStreamInspector::RedirectOutboundConnect(NrvFire::IRequest* request) {
  if (request == nullptr) return 0;
  const DecisionLogScope logScope;
  ConnectionRecordPtr record = FindOrCreateRecord(request->GetConnection(), request->GetProcess(),
                                                  request->GetActionHandler(), request->CallerMayWait());
  if (!record) return 0;
  TraceRedirect(*record);
  // A terminated record (a blocked process's) must not be sent elsewhere by
  // the filter's answer; the connect callback that follows resets it.
  if (record->m_action.load() == NetAction_Terminate) return 0;
  CFilter* filter = record->m_pFilter;
  if (filter == nullptr) return 0;
  const NetAction verdict = m_parts.askFilter(FilterCall::ShouldRedirect, *filter, record, nullptr);
  if (verdict == NetAction_Allow) {
    Trace(L"CStreamInspector::RedirectOutboundConnect:  ALLOW");
  } else if (verdict == NetAction_Redirect) {
    Trace(L"CStreamInspector::RedirectOutboundConnect:  REDIRECT");
    if (!PerformConnectionRedirect(record, request)) {
      // The connection must not go out unchanged: the record stays listed
      // and terminated, so the connect callback that follows resets it too.
      record->m_action.store(NetAction_Terminate);
    } else if (!record->m_keepForMailProxy.load() && record->m_id != 0) {
      m_connections.RemoveRecord(record);
    }
  } else {
    // "Block and reset": the connection may neither go where it was going
    // nor anywhere else (mail whose proxy cannot listen must not pass
    // unfiltered). The connect callback that follows resets it too.
    Trace(L"CStreamInspector::RedirectOutboundConnect:  BLOCK AND RESET");
    if (NrvFire::IActionHandler* handler = request->GetActionHandler()) {
      SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    }
    record->m_action.store(NetAction_Terminate);
  }
  return 0;
}

bool CStreamInspector::PerformConnectionRedirect(const ConnectionRecordPtr& record, NrvFire::IRequest* request) {
  Trace(L"PerformConnectionRedirect", record->DescribeRedirect());
  NrvFire::IActionHandler* handler = request->GetActionHandler();
  if (handler == nullptr) return false;
  // A target that is no address must not become 0.0.0.0: the connection
  // that was to go elsewhere is reset instead of going out unchanged.
  const std::optional<NrvFire::FW_ADDRESS> address = ParseIPAddress(record->RedirectAddress());
  FWSTATUS result = NrvFire::FWSTATUS_INVALID_PARAMETER;
  if (address) {
    NrvFire::IProcess* process = request->GetProcess();
    result = handler->RedirectConnection(*address, HostToNetwork(record->m_redirectPort.load()),
                                         process != nullptr ? process->GetProcessId() : 0);
  }
  if (result != 0) {
    SetAction(handler, NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION);
    return false;
  }
  return true;
}

// ---- closing -----------------------------------------------------------------------

void CStreamInspector::ConnectionClosed(NrvFire::IConnection* connection) {
  if (connection == nullptr) return;
  const std::uint64_t id = connection->GetConnectionId();
  CloseJobs(id, false);
  if (id != 0) m_connections.RemoveById(id);
}

}  // namespace core::service
