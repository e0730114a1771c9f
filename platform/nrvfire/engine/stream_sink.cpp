#include "platform/nrvfire/engine/stream_sink.h"

#include "platform/nrvfire/engine/com_object.h"

namespace platform::nrvfire {

using namespace NrvFire;

void StreamSink::Attach(std::shared_ptr<PluginSlot> slot) {
  std::lock_guard lock(mutex_);
  slot_ = std::move(slot);
}

std::shared_ptr<PluginSlot> StreamSink::Live() {
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->gate.closed()) return nullptr;
  return slot_;
}

FWSTATUS StreamSink::InspectInboundCompleted(IRequest* request) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return runner_.Complete(slot.get(), request, FW_DIRECTION_INBOUND);
  });
}

FWSTATUS StreamSink::InspectOutboundCompleted(IRequest* request) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return runner_.Complete(slot.get(), request, FW_DIRECTION_OUTBOUND);
  });
}

FWSTATUS StreamSink::InjectInbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                   std::uint64_t length) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return runner_.Inject(slot.get(), endpoint, FW_DIRECTION_INBOUND, data, length);
  });
}

FWSTATUS StreamSink::InjectOutbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                    std::uint64_t length) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return runner_.Inject(slot.get(), endpoint, FW_DIRECTION_OUTBOUND, data, length);
  });
}

FWSTATUS StreamSink::EndInbound(const FW_INJECTION_ENDPOINT& endpoint) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return runner_.EndInbound(slot.get(), endpoint);
  });
}

}  // namespace platform::nrvfire
