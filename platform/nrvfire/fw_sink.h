// The engine's side of a registered stream-inspection plug-in: where the
// plug-in reports a decision it left pending and where it injects data of its
// own into a connection.
//
// The sink belongs to the engine; RegisterUserModePlugin hands it out and it
// is never released by the plug-in. After UnregisterById of the plug-in every
// call answers FWSTATUS_INVALID_STATE (the object itself stays valid while
// the engine lives). Any thread may call; no call throws.
#pragma once

#include <cstdint>

#include "platform/nrvfire/fw_request.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

class IStreamInspectSink {
 public:
  // The data request `request`, whose callback returns or returned
  // FWSTATUS_PENDING, has its action now; the engine applies it. From any
  // thread; never waits for the connection. Made before the callback
  // returns, it applies as the callback returns; made later, the engine
  // applies it on the connection's own network thread (after this call
  // returns), then goes on with the chunks held behind it.
  // FWSTATUS_NOT_FOUND when the request is not a pending one of this
  // plug-in (completed already, given up after the engine's wait, its
  // connection closed or reset, or of the other direction); nothing is
  // done then.
  virtual FWSTATUS InspectInboundCompleted(IRequest* request) = 0;
  virtual FWSTATUS InspectOutboundCompleted(IRequest* request) = 0;
  // Puts exactly `length` bytes into the connection's inbound (towards the
  // local program) or outbound (towards the remote end) stream, ahead of the
  // chunk being decided. The data is copied. From a data callback it is
  // written with the connection's other bytes; from another thread it is
  // handed to the connection's network thread, in call order. FWSTATUS_NOT_FOUND when
  // `endpoint` names no open connection of this plug-in;
  // FWSTATUS_INVALID_STATE before the connection is established or after it
  // was reset; FWSTATUS_INVALID_PARAMETER for null data with a length, or a
  // length above kMaxInjectionBytes.
  virtual FWSTATUS InjectInbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                 std::uint64_t length) = 0;
  virtual FWSTATUS InjectOutbound(const FW_INJECTION_ENDPOINT& endpoint, const std::uint8_t* data,
                                  std::uint64_t length) = 0;

  // Ends the inbound stream towards the local program in order (after
  // everything delivered or injected before), as when the remote end closes;
  // nothing more reaches the program. For an answer of the plug-in's own
  // that ends with the connection. The same results as InjectInbound;
  // FWSTATUS_NOT_SUPPORTED from an engine without it.
  virtual FWSTATUS EndInbound(const FW_INJECTION_ENDPOINT& /*endpoint*/) { return FWSTATUS_NOT_SUPPORTED; }

  static constexpr std::uint64_t kMaxInjectionBytes = 16u << 20;

 protected:
  ~IStreamInspectSink() = default;
};

}  // namespace NrvFire
