// The sink the engine hands to a registered plug-in: completions and
// injections go to the decision runner on behalf of that plug-in. One sink
// per plug-in id lives as long as the engine, so that a plug-in that keeps
// its pointer past unregistration gets FWSTATUS_INVALID_STATE, not freed
// memory.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/nrvfire/engine/decision_runner.h"
#include "platform/nrvfire/engine/registrations.h"
#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

class StreamSink final : public NrvFire::IStreamInspectSink {
 public:
  explicit StreamSink(DecisionRunner& runner) : m_runner(runner) {}

  // The registration the sink serves from now on; null: none.
  void Attach(std::shared_ptr<PluginSlot> slot);

  NrvFire::FWSTATUS InspectInboundCompleted(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS InspectOutboundCompleted(NrvFire::IRequest* request) override;
  NrvFire::FWSTATUS InjectInbound(const NrvFire::FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                  std::uint64_t length) override;
  NrvFire::FWSTATUS InjectOutbound(const NrvFire::FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                   std::uint64_t length) override;
  NrvFire::FWSTATUS EndInbound(const NrvFire::FW_INJECTION_ENDPOINT& endpoint) override;

 private:
  // The live registration, or null once it has ended.
  std::shared_ptr<PluginSlot> Live();

  DecisionRunner& m_runner;
  // Read for every completion, from every loop; written only as the
  // plug-in comes and goes: the readers share it.
  std::shared_mutex m_mutex;
  std::shared_ptr<PluginSlot> m_slot;
};

}  // namespace platform::nrvfire
