#include "platform/nrvfire/engine/request_objects.h"

#include <arpa/inet.h>

#include <string>

#include "platform/nrvfire/engine/com_object.h"
#include "platform/nrvfire/engine/policy_model.h"

namespace platform::nrvfire {

using namespace NrvFire;

const char* DirectionText(FW_DIRECTION direction) { return direction == FW_DIRECTION_INBOUND ? "in" : "out"; }

std::uint16_t ConnectionView::GetRemotePort() const { return htons(flow_.info.remotePort); }

FW_INJECTION_ENDPOINT ConnectionView::GetInjectionEndpoint() const {
  FW_INJECTION_ENDPOINT endpoint;
  endpoint.flowId = flow_.id;
  endpoint.flowCookie = flow_.cookie;
  endpoint.localPort = flow_.info.localPort;
  endpoint.remotePort = flow_.info.remotePort;
  endpoint.protocol = FW_PROTOCOL_TCP;
  return endpoint;
}

bool ChunkStream::GetPiece(std::uint32_t index, FW_STREAM_PIECE* piece) const {
  if (piece == nullptr || index >= GetPieceCount()) return false;
  piece->data = bytes_.data();
  piece->length = bytes_.size();
  return true;
}

EngineRequest::EngineRequest(RequestKind kind, FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal,
                             std::span<const std::uint8_t> chunk)
    : kind_(kind), direction_(direction), flow_(std::move(flow)), journal_(journal), connection_(*flow_),
      chunk_(chunk) {
  if (flow_->process) process_.emplace(*flow_->process);
  if (kind_ == RequestKind::kData) CalledFrom(false);
}

EngineRequest::EngineRequest(FW_DIRECTION direction, std::shared_ptr<Flow> flow, Journal& journal, std::string chunk)
    : kind_(RequestKind::kData), direction_(direction), flow_(std::move(flow)), journal_(journal),
      owned_(std::move(chunk)), connection_(*flow_),
      chunk_(std::span(reinterpret_cast<const std::uint8_t*>(owned_.data()), owned_.size())) {
  if (flow_->process) process_.emplace(*flow_->process);
  CalledFrom(false);
}

void EngineRequest::CalledFrom(bool mayWait) {
  callerMayWait_ = mayWait;
  // The relay loop publishes its reactor on its own thread; this is where
  // the engine hands it to the plug-in, as an argument of its callbacks.
  reactor_ = mayWait ? nullptr : platform::ThreadReactor::Current();
}

IProcess* EngineRequest::GetProcess() { return process_ ? &*process_ : nullptr; }

FWSTATUS EngineRequest::NeedTcpStreamData() {
  return Guarded([&] { return NeedTcpStreamDataLocked(); });
}

FWSTATUS EngineRequest::NeedTcpStreamDataLocked() {
  std::lock_guard lock(mutex_);
  FWSTATUS status = FWSTATUS_SUCCESS;
  if (finished_ || kind_ != RequestKind::kConnect) {
    status = FWSTATUS_INVALID_STATE;
  } else {
    outcome_.needData = true;
  }
  journal_.Note("need-data conn=", flow_->id, " status=", status);
  return status;
}

const IStreamIo* EngineRequest::GetStreamData() { return kind_ == RequestKind::kData ? &chunk_ : nullptr; }

FWSTATUS EngineRequest::SetAction(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                                  std::uint32_t reserved) {
  return Guarded([&] { return SetActionLocked(action, flags, timeoutSeconds, reserved); });
}

FWSTATUS EngineRequest::SetActionLocked(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                                        std::uint32_t reserved) {
  std::lock_guard lock(mutex_);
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
  if (status == FWSTATUS_SUCCESS && finished_) status = FWSTATUS_INVALID_STATE;
  if (status == FWSTATUS_SUCCESS) outcome_.action = action;
  journal_.Note("set-action conn=", flow_->id, " ", action, " ", flags, " ", timeoutSeconds, " ", reserved,
                " status=", status);
  return status;
}

FWSTATUS EngineRequest::RedirectConnection(const FW_ADDRESS& address, std::uint16_t port, std::uint64_t processId) {
  return Guarded([&] { return RedirectConnectionLocked(address, port, processId); });
}

FWSTATUS EngineRequest::RedirectConnectionLocked(const FW_ADDRESS& address, std::uint16_t port,
                                                 std::uint64_t processId) {
  std::lock_guard lock(mutex_);
  FWSTATUS status = FWSTATUS_SUCCESS;
  const bool outboundConnect = direction_ == FW_DIRECTION_OUTBOUND &&
                               (kind_ == RequestKind::kRedirect || kind_ == RequestKind::kConnect);
  if (finished_ || !outboundConnect) {
    status = FWSTATUS_INVALID_STATE;
  } else if ((address.ipVersion != FW_IP_VERSION_4 && address.ipVersion != FW_IP_VERSION_6) || port == 0) {
    status = FWSTATUS_INVALID_PARAMETER;
  } else {
    outcome_.redirectAddress = address;
    outcome_.redirectPort = ntohs(port);
  }
  if (journal_.enabled()) {
    journal_.Note("redirect conn=", flow_->id, " to=", EndpointText(address, ntohs(port)), " pid=", processId,
                  " status=", status);
  }
  return status;
}

FWSTATUS EngineRequest::PassNextBytes(std::uint64_t count) {
  return Guarded([&] {
    std::lock_guard lock(mutex_);
    const FWSTATUS status = finished_ || kind_ != RequestKind::kData ? FWSTATUS_INVALID_STATE : FWSTATUS_SUCCESS;
    if (status == FWSTATUS_SUCCESS) outcome_.passNext = count;
    if (journal_.enabled()) journal_.Note("pass-next conn=", flow_->id, " len=", count, " status=", status);
    return status;
  });
}

FWSTATUS EngineRequest::MarkMessageEnd() {
  return Guarded([&] {
    std::lock_guard lock(mutex_);
    const bool inData = kind_ == RequestKind::kData && inCallback_ && !finished_;
    const FWSTATUS status = inData ? FWSTATUS_SUCCESS : FWSTATUS_INVALID_STATE;
    if (inData) messageEnd_ = true;
    if (journal_.enabled()) journal_.Note("message-end conn=", flow_->id, " status=", status);
    return status;
  });
}

void EngineRequest::EnterCallback() {
  std::lock_guard lock(mutex_);
  inCallback_ = true;
}

bool EngineRequest::LeaveCallback() {
  std::lock_guard lock(mutex_);
  inCallback_ = false;
  return messageEnd_;
}

EngineRequest::Outcome EngineRequest::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  return outcome_;
}

}  // namespace platform::nrvfire
