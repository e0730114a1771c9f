// The engine's side of a registered stream-inspection plug-in: where the
// plug-in reports a decision it left pending and where it injects data of its
// own into a connection.
#pragma once

#include <cstdint>

#include "core/service/nrvfire/fw_request.h"
#include "core/service/nrvfire/fw_types.h"

namespace NrvFire {

class IStreamInspectSink {
 public:
  // A callback that returned FWSTATUS_PENDING has set its action now.
  virtual FWSTATUS InspectInboundCompleted(IRequest* request) = 0;
  virtual FWSTATUS InspectOutboundCompleted(IRequest* request) = 0;
  // Puts `length` bytes into the connection's inbound (towards the local
  // program) or outbound (towards the server) stream. The data is copied.
  virtual FWSTATUS InjectInbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                 std::uint64_t length) = 0;
  virtual FWSTATUS InjectOutbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                  std::uint64_t length) = 0;

 protected:
  ~IStreamInspectSink() = default;
};

}  // namespace NrvFire
