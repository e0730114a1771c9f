#include "platform/nrvfire/engine/stream_sink.h"

#include "platform/nrvfire/engine/com_object.h"

namespace platform::nrvfire {

using namespace NrvFire;

void StreamSink::Attach(std::shared_ptr<PluginSlot> slot) {
  std::lock_guard lock(m_mutex);
  m_slot = std::move(slot);
}

std::shared_ptr<PluginSlot> StreamSink::Live() {
  std::shared_lock lock(m_mutex);
  if (!m_slot || m_slot->gate.closed()) return nullptr;
  return m_slot;
}

FWSTATUS StreamSink::InspectInboundCompleted(IRequest* request) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return m_runner.Complete(slot.get(), request, FW_DIRECTION_INBOUND);
  });
}

FWSTATUS StreamSink::InspectOutboundCompleted(IRequest* request) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return m_runner.Complete(slot.get(), request, FW_DIRECTION_OUTBOUND);
  });
}

FWSTATUS StreamSink::InjectInbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                   std::uint64_t length) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return m_runner.Inject(slot.get(), endpoint, FW_DIRECTION_INBOUND, data, length);
  });
}

FWSTATUS StreamSink::InjectOutbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                    std::uint64_t length) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return m_runner.Inject(slot.get(), endpoint, FW_DIRECTION_OUTBOUND, data, length);
  });
}

FWSTATUS StreamSink::EndInbound(const FW_INJECTION_ENDPOINT& endpoint) {
  return Guarded([&] {
    const auto slot = Live();
    if (!slot) return FWSTATUS_INVALID_STATE;
    return m_runner.EndInbound(slot.get(), endpoint);
  });
}

}  // namespace platform::nrvfire
