// The seam between the engine's decisions and whatever carries the
// connections: a source (the scripted simulator, the transparent relay)
// reports each TCP connection and its bytes through IFlowEvents, and the
// engine acts on the connection only through the source's IFlowPort. The
// engine never touches a socket; a source never decides.
//
// A source's life with one connection:
//   1. OpenFlow(info, port, &verdict) when a local program's connection
//      arrives (outbound) or a remote end's is accepted (inbound). The call
//      runs the policy and the plug-in's connect callbacks and may block as
//      long as they take. The verdict says what to do next:
//        kConnect  connect to verdict.target/targetPort (the original
//                  destination, or where a redirect sends it), then pump
//        kReset    reset the program's connection (the engine does not call
//                  IFlowPort::Reset for this)
//        kAbsorb   do not connect anywhere; keep reading the program's side
//                  and pass what it sends to OnData, which drops it
//      When the upstream connection cannot be made, reset the program's side
//      and go to step 3.
//   2. Every chunk read from either side goes to OnData, in the order read
//      per side, as a buffer the engine takes over (an allowed chunk goes on
//      to the port as the same buffer); the call returns once the chunk is
//      decided (a pending decision may take up to the engine's bound) and
//      the engine has delivered whatever goes on through IFlowPort::Deliver.
//      An orderly close of one side goes to OnEndOfStream for that
//      direction, after its last chunk. The source may call for the two
//      directions on two threads at once, never for one direction on two
//      threads at once.
//   3. CloseFlow exactly once, when the source has let go of both sides
//      (after either side's end and the other's, after an error, after
//      IFlowPort::Reset, after a kReset verdict). No call for the flow and
//      no call into its port comes after CloseFlow returns.
//
// Ids of flows are never reused while the engine lives. Calls with an id
// the engine does not know (closed already) are ignored. No call throws.
//
// The calls block while a plug-in decides (a plug-in may ask a person), so
// an event-driven source makes them off its event loop: it answers its own
// loop "pending", runs OpenFlow or OnData on a worker, carries out what the
// port was told meanwhile, and then resolves the chunk as dropped (the
// engine has already delivered what goes on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

using FlowId = std::uint64_t;

// What the source knows of a connection when it arrives.
struct FlowInfo {
  NrvFire::FW_DIRECTION direction = NrvFire::FW_DIRECTION_OUTBOUND;
  // The local end (the program's socket) and the remote end; for an
  // outbound connection the remote end is where the program wanted to go
  // (SO_ORIGINAL_DST). Ports in host order.
  NrvFire::FW_ADDRESS localAddress;
  std::uint16_t localPort = 0;
  NrvFire::FW_ADDRESS remoteAddress;
  std::uint16_t remotePort = 0;
  // The process that owns the local socket; 0 when unknown.
  std::uint32_t processId = 0;
  // The socket owner's uid when the source knows it (used when no process
  // can be found).
  std::optional<std::uint32_t> userId;
};

// The engine's answer to a new connection (OpenFlow).
struct FlowVerdict {
  enum class Kind { kConnect, kReset, kAbsorb };
  Kind kind = Kind::kConnect;
  // For kConnect: where to connect (host-order port).
  NrvFire::FW_ADDRESS target;
  std::uint16_t targetPort = 0;
  // kConnect to a place other than the original destination.
  bool redirected = false;
  // For kConnect: whether the engine looks at the chunks. When false, a
  // source may pump the bytes itself without OnData (OnData would only pass
  // them on); it still reports the end of the flow, and the engine may still
  // inject through the port. For kAbsorb the program's bytes are dropped
  // either way.
  bool inspectData = false;
};

// The source's side of one flow. The engine calls it from any thread, but
// never twice at once for one flow, and never after CloseFlow returned. A
// port must not call back into IFlowEvents from within these calls.
class IFlowPort {
 public:
  // Writes `bytes` towards the program (inbound) or towards the remote end
  // (outbound), after everything delivered before in that direction. Data
  // for a side that is gone is dropped by the source.
  virtual void Deliver(NrvFire::FW_DIRECTION direction, std::string bytes) = 0;
  // Forwards an orderly end of the stream in `direction` (shutdown of the
  // writing side towards the program for inbound, towards the remote end for
  // outbound), after everything delivered before.
  virtual void ShutdownWrite(NrvFire::FW_DIRECTION direction) = 0;
  // Resets the program's connection (a TCP reset, not an orderly close) and
  // drops the remote end. The engine makes no further Deliver call; the
  // source still calls CloseFlow.
  virtual void Reset() = 0;

 protected:
  ~IFlowPort() = default;
};

// The engine's side, which every source feeds.
class IFlowEvents {
 public:
  // Registers a new connection and decides it (see above); `port` must stay
  // valid until CloseFlow returns. Always returns a nonzero id.
  virtual FlowId OpenFlow(const FlowInfo& info, IFlowPort* port, FlowVerdict* verdict) = 0;
  // One chunk read from the program (outbound) or from the remote end
  // (inbound); the engine takes the buffer over. An empty chunk is ignored.
  virtual void OnData(FlowId flow, NrvFire::FW_DIRECTION direction, std::string chunk) = 0;
  // The side that sends in `direction` closed its writing half.
  virtual void OnEndOfStream(FlowId flow, NrvFire::FW_DIRECTION direction) = 0;
  virtual void CloseFlow(FlowId flow) = 0;

 protected:
  ~IFlowEvents() = default;
};

// A source that the engine runs for as long as a point product is
// registered (the relay: its redirect rules exist only while someone
// decides).
class IConnectionSource {
 public:
  virtual ~IConnectionSource() = default;
  // Begins feeding `events`; false when the source cannot run (it is then
  // not stopped).
  virtual bool Start(IFlowEvents* events) = 0;
  // Stops accepting, closes every open flow (CloseFlow for each) and
  // returns when no call into `events` runs any more.
  virtual void Stop() = 0;
};

}  // namespace platform::nrvfire
