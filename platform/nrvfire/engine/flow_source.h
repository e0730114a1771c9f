// The seam between the engine's decisions and whatever carries the
// connections: a source (the scripted simulator, the transparent relay)
// reports each TCP connection and its bytes through IFlowEvents, and the
// engine acts on the connection only through the source's IFlowPort. The
// engine never touches a socket; a source never decides.
//
// A source's life with one connection:
//   1. OpenFlow(info, port, &verdict) on the flow's thread when a local
//      program's connection arrives (outbound) or a remote end's is accepted
//      (inbound). It never waits; the verdict says what to do next:
//        kConnect  connect to verdict.target/targetPort (the original
//                  destination, or where a redirect sends it), then pump
//        kReset    reset the program's connection (the engine does not call
//                  IFlowPort::Reset for this)
//        kAbsorb   do not connect anywhere; keep reading the program's side
//                  and pass what it sends to OnData, which drops it
//        kPending  the decision goes on: its verdict (never kPending) comes
//                  once through IFlowPort::AnswerConnect; until then the
//                  flow takes only OnTimer and CloseFlow
//      A decision that may wait (a plug-in's connect callbacks that may ask
//      a person, a point product's answer, a program's signature not
//      checked yet) goes to IFlowPort::RunWaiting, the source's one hop off
//      its loop for such a connection. A caller that must have the verdict
//      before it goes on (a scripted flow, a test) waits for AnswerConnect.
//      When the upstream connection cannot be made, reset the program's side
//      and go to step 3.
//   2. Every chunk read from either side goes to OnData, in the order read
//      per side, as a buffer the engine takes over (an allowed chunk goes on
//      to the port as the same buffer). OnData never waits: it returns once
//      the chunk is decided and delivered (kDone), or with the chunk held
//      for a plug-in that decides later (kHeld). While a direction is held,
//      its later chunks and its end queue behind the held chunk inside the
//      engine, in order; a source may also stop reading that direction
//      until IFlowPort::Release. The other direction goes on. An orderly
//      close of one side goes to OnEndOfStream for that direction, after
//      its last chunk.
//   3. CloseFlow exactly once, when the source has let go of both sides
//      (after either side's end and the other's, after an error, after
//      IFlowPort::Reset, after a kReset verdict). Chunks still held are
//      dropped. No call for the flow and no call into its port comes after
//      CloseFlow returns.
//
// The flow's thread: OpenFlow, OnData, OnEndOfStream, OnTimer and CloseFlow
// of one flow come from one thread at a time, the flow's own (an event
// loop's); the engine runs the plug-in's data callbacks there, and finishes
// a decision that completes on another thread there too (IFlowPort::Post).
// The one exception is a decision sent to RunWaiting, whose task runs the
// connect callbacks and answers from its own thread. Ids of flows are never
// reused while the engine lives. Calls with an id the engine does not know
// (closed already, or never opened) are ignored. No call throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/thread_reactor.h"
#include "platform/nrvfire/engine/process_directory.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

using FlowId = std::uint64_t;

// The engine's own record of one open flow, opaque to a source. A source
// that keeps it with its connection (IFlowEvents::Hold) hands it back with
// each chunk, and the engine then finds the flow without a look-up by id.
struct Flow;
using FlowRef = std::shared_ptr<Flow>;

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
  // The facts of process `processId` when the source read them with the
  // owner (its program and the user it acts as), as the process directory
  // gives them; the engine then reads nothing more of the process. None:
  // the engine asks its directory.
  std::optional<ProcessFacts> process;
  // The loop that owns the connection (the flow's thread runs it), handed to
  // the plug-in with each callback made there, so that code it calls may
  // watch a descriptor of its own on that loop; null when the source has
  // none to offer.
  platform::ThreadReactor* reactor = nullptr;
};

// The engine's answer to a new connection (OpenFlow, AnswerConnect).
struct FlowVerdict {
  enum class Kind { kConnect, kReset, kAbsorb, kPending };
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

// The source's side of one flow. A port must not call back into
// IFlowEvents from within these calls.
class IFlowPort {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes `bytes` towards the program (inbound) or towards the remote end
  // (outbound), after everything delivered before in that direction. Data
  // for a side that is gone is dropped by the source. From any thread: on
  // the flow's thread it is queued for writing at once, from another it is
  // handed to the flow's thread.
  virtual void Deliver(NrvFire::FW_DIRECTION direction, std::string bytes) = 0;
  // Forwards an orderly end of the stream in `direction` (shutdown of the
  // writing side towards the program for inbound, towards the remote end for
  // outbound), after everything delivered before. From any thread.
  virtual void ShutdownWrite(NrvFire::FW_DIRECTION direction) = 0;
  // Resets the program's connection (a TCP reset, not an orderly close) and
  // drops the remote end. The engine makes no further Deliver call; the
  // source still calls CloseFlow. From any thread.
  virtual void Reset() = 0;
  // The direction that OnData answered kHeld is decided up to its last
  // queued chunk: the source may read it again. On the flow's thread.
  virtual void Release(NrvFire::FW_DIRECTION direction) = 0;
  // Runs `task` on the flow's thread, after the call in progress there.
  // From any thread; a task of a connection the source has let go of is
  // dropped unrun.
  virtual void Post(std::function<void()> task) = 0;
  // Arms the flow's one timer: at `when` (or soon after) the source calls
  // OnTimer on the flow's thread. Clock::time_point::max() disarms. On the
  // flow's thread.
  virtual void SetTimer(Clock::time_point when) = 0;
  // The verdict of a flow that OpenFlow left kPending (never kPending
  // itself); once, and never after CloseFlow. On the flow's thread, or at
  // the end of the task that RunWaiting ran.
  virtual void AnswerConnect(const FlowVerdict& verdict) = 0;
  // Runs `task` once on a thread where waiting is allowed, never a loop's:
  // the connect decision of flow `flow` (the id OpenFlow is about to
  // return), which may wait. Called from within OpenFlow, at most once per
  // flow; the task ends with AnswerConnect. Until the task has returned the
  // source makes no other call for the flow: one it lets go of before the
  // task's turn drops the task unrun (the engine never hears of the flow
  // again), one it lets go of while the task runs it closes (CloseFlow) once
  // the task has returned. False when no such thread can be had: the engine
  // then answers OpenFlow with kReset.
  virtual bool RunWaiting(FlowId flow, std::function<void()> task) = 0;
  // The plug-in let the next `count` bytes of `direction` go on unasked
  // (a body it need not read). True when the source takes that over: it
  // moves those bytes itself, after everything delivered before, without
  // OnData, and calls OnData again with what follows them. False: the
  // source goes on as before and the engine passes the bytes. On the flow's
  // thread, while nothing of the direction is held.
  virtual bool PassNext(NrvFire::FW_DIRECTION direction, std::uint64_t count) = 0;
  // The plug-in marked the chunk that OnData has in hand (decided or held)
  // as the end of a message of `direction`: its sender now waits for the
  // other side, whose next segment carries the acknowledgement, so the
  // source need not acknowledge the read at once. Only from within OnData,
  // on the flow's thread; a source that does not care ignores it.
  virtual void MessageEnds(NrvFire::FW_DIRECTION /*direction*/) {}

 protected:
  ~IFlowPort() = default;
};

// What became of a chunk when OnData returned.
enum class ChunkFate {
  kDone,  // decided, and delivered when it goes on
  kHeld,  // held (or queued behind a held chunk) until a plug-in decides
};

// The engine's side, which every source feeds.
class IFlowEvents {
 public:
  // Registers a new connection and decides it (see above), on the flow's
  // thread; never waits. `port` must stay valid until CloseFlow returns.
  // Always returns a nonzero id; `verdict` may be kPending. The flow keeps
  // `info` (a source that made it for the call hands it over whole).
  virtual FlowId OpenFlow(FlowInfo info, IFlowPort* port, FlowVerdict* verdict) = 0;
  // One chunk read from the program (outbound) or from the remote end
  // (inbound); the engine takes the buffer over. Never waits. An empty
  // chunk is ignored (kDone).
  virtual ChunkFate OnData(FlowId flow, NrvFire::FW_DIRECTION direction, std::string chunk) = 0;
  // The record of an open flow, for the OnData below; null when the engine
  // keeps none (an id it does not know, or an engine without records). On
  // the flow's thread. Held past CloseFlow it only keeps memory.
  virtual FlowRef Hold(FlowId /*flow*/) { return nullptr; }
  // OnData for a flow whose record the source holds (Hold); a null record
  // makes it the call by id.
  virtual ChunkFate OnData(const FlowRef& held, FlowId flow, NrvFire::FW_DIRECTION direction, std::string chunk) {
    (void)held;
    return OnData(flow, direction, std::move(chunk));
  }
  // The side that sends in `direction` closed its writing half.
  virtual void OnEndOfStream(FlowId flow, NrvFire::FW_DIRECTION direction) = 0;
  // The timer the engine armed through the flow's port is due.
  virtual void OnTimer(FlowId flow) = 0;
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
