#include "platform/nrvfire/engine/request_objects.h"

#include <arpa/inet.h>

#include <string>

#include "platform/nrvfire/engine/com_object.h"
#include "platform/nrvfire/engine/policy_model.h"

namespace platform::nrvfire {

using namespace NrvFire;

const char* DirectionText(FW_DIRECTION direction) { return direction == FW_DIRECTION_INBOUND ? "in" : "out"; }

std::uint16_t ConnectionView::GetRemotePort() const { return htons(m_flow.info.remotePort); }

FW_INJECTION_ENDPOINT ConnectionView::GetInjectionEndpoint() const {
  FW_INJECTION_ENDPOINT endpoint;
  endpoint.flowId = m_flow.id;
  endpoint.flowCookie = m_flow.cookie;
  endpoint.localPort = m_flow.info.localPort;
  endpoint.remotePort = m_flow.info.remotePort;
  endpoint.protocol = FW_PROTOCOL_TCP;
  return endpoint;
}

bool ChunkStream::GetPiece(std::uint32_t index, FW_STREAM_PIECE* piece) const {
  if (piece == nullptr || index >= GetPieceCount()) return false;
  piece->data = m_bytes.data();
  piece->length = m_bytes.size();
  return true;
}

EngineRequest::EngineRequest(RequestKind kind, FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal,
                             std::span<const std::uint8_t> chunk)
    : m_kind(kind), m_direction(direction), m_flow(std::move(flow)), m_journal(journal), m_connection(*m_flow),
      m_chunk(chunk) {
  if (ProcessView::Shows(*m_flow)) m_process.emplace(*m_flow);
  if (m_kind == RequestKind::kData) CalledFrom(false);
}

EngineRequest::EngineRequest(FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal, std::string chunk)
    : m_kind(RequestKind::kData), m_direction(direction), m_flow(std::move(flow)), m_journal(journal),
      m_owned(std::move(chunk)), m_connection(*m_flow),
      m_chunk(std::span(reinterpret_cast<const std::uint8_t*>(m_owned.data()), m_owned.size())) {
  if (ProcessView::Shows(*m_flow)) m_process.emplace(*m_flow);
  CalledFrom(false);
}

void EngineRequest::CalledFrom(bool mayWait) {
  m_callerMayWait = mayWait;
  // The source names the loop that owns the connection; this is where the
  // engine hands it to the plug-in, as an argument of its callbacks.
  m_reactor = mayWait ? nullptr : m_flow->info.reactor;
}

IProcess* EngineRequest::GetProcess() { return m_process ? &*m_process : nullptr; }

FWSTATUS EngineRequest::NeedTcpStreamData() {
  return Guarded([&] { return NeedTcpStreamDataLocked(); });
}

FWSTATUS EngineRequest::NeedTcpStreamDataLocked() {
  std::lock_guard lock(m_mutex);
  FWSTATUS status = FWSTATUS_SUCCESS;
  if (m_finished || m_kind != RequestKind::kConnect) {
    status = FWSTATUS_INVALID_STATE;
  } else {
    m_outcome.needData = true;
  }
  m_journal.Note("need-data conn=", m_flow->id, " status=", status);
  return status;
}

const IStreamIo* EngineRequest::GetStreamData() { return m_kind == RequestKind::kData ? &m_chunk : nullptr; }

FWSTATUS EngineRequest::SetAction(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                                  std::uint32_t reserved) {
  return Guarded([&] { return SetActionLocked(action, flags, timeoutSeconds, reserved); });
}

FWSTATUS EngineRequest::SetActionLocked(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                                        std::uint32_t reserved) {
  std::lock_guard lock(m_mutex);
  FWSTATUS status = FWSTATUS_SUCCESS;
  switch (action) {
    case FW_ACTION_ALLOW:
    case FW_ACTION_ABSORB:
    case FW_ACTION_BLOCK_PACKET:
    case FW_ACTION_BLOCK_AND_RESET_CONNECTION:
    case FW_ACTION_BLOCK_HOST:
      break;
    default:
      status = FWSTATUS_INVALID_PARAMETER;
  }
  if (status == FWSTATUS_SUCCESS && m_finished) status = FWSTATUS_INVALID_STATE;
  if (status == FWSTATUS_SUCCESS) m_outcome.action = action;
  m_journal.Note("set-action conn=", m_flow->id, " ", action, " ", flags, " ", timeoutSeconds, " ", reserved,
                " status=", status);
  return status;
}

FWSTATUS EngineRequest::RedirectConnection(const FW_ADDRESS& address, std::uint16_t port, std::uint64_t processId) {
  return Guarded([&] { return RedirectConnectionLocked(address, port, processId); });
}

FWSTATUS EngineRequest::RedirectConnectionLocked(const FW_ADDRESS& address, std::uint16_t port,
                                                 std::uint64_t processId) {
  std::lock_guard lock(m_mutex);
  FWSTATUS status = FWSTATUS_SUCCESS;
  const bool outboundConnect = m_direction == FW_DIRECTION_OUTBOUND &&
                               (m_kind == RequestKind::kRedirect || m_kind == RequestKind::kConnect);
  if (m_finished || !outboundConnect) {
    status = FWSTATUS_INVALID_STATE;
  } else if ((address.ipVersion != FW_IP_VERSION_4 && address.ipVersion != FW_IP_VERSION_6) || port == 0) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else {
    m_outcome.redirectAddress = address;
    m_outcome.redirectPort = ntohs(port);
  }
  if (m_journal.enabled()) {
    m_journal.Note("redirect conn=", m_flow->id, " to=", EndpointText(address, ntohs(port)), " pid=", processId,
                  " status=", status);
  }
  return status;
}

FWSTATUS EngineRequest::PassNextBytes(std::uint64_t count) {
  return Guarded([&] {
    std::lock_guard lock(m_mutex);
    const FWSTATUS status = m_finished || m_kind != RequestKind::kData ? FWSTATUS_INVALID_STATE : FWSTATUS_SUCCESS;
    if (status == FWSTATUS_SUCCESS) m_outcome.passNext = count;
    if (m_journal.enabled()) m_journal.Note("pass-next conn=", m_flow->id, " len=", count, " status=", status);
    return status;
  });
}

FWSTATUS EngineRequest::MarkMessageEnd() {
  return Guarded([&] {
    std::lock_guard lock(m_mutex);
    const bool inData = m_kind == RequestKind::kData && m_inCallback && !m_finished;
    const FWSTATUS status = inData ? FWSTATUS_SUCCESS : FWSTATUS_INVALID_STATE;
    if (inData) m_messageEnd = true;
    if (m_journal.enabled()) m_journal.Note("message-end conn=", m_flow->id, " status=", status);
    return status;
  });
}

void EngineRequest::EnterCallback() {
  // Before the callback hands the request to the plug-in, no other thread
  // can reach it: a thread that does later learnt of it from the callback.
  m_inCallback = true;
}

bool EngineRequest::LeaveCallback(Outcome* finished) {
  std::lock_guard lock(m_mutex);
  m_inCallback = false;
  if (finished != nullptr) {
    m_finished = true;
    *finished = m_outcome;
  }
  return m_messageEnd;
}

EngineRequest::Outcome EngineRequest::Finish() {
  std::lock_guard lock(m_mutex);
  m_finished = true;
  return m_outcome;
}

}  // namespace platform::nrvfire
