// The objects the engine hands to a stream-inspection plug-in with each
// callback: the connection, its owning process, the action handler through
// which the plug-in answers, and the request that ties them together.
//
// All of them belong to the engine. They are valid while the callback runs;
// a data request whose callback returned FWSTATUS_PENDING stays valid until
// the plug-in completes it through the sink. When the engine gives up
// waiting first, the request stays a valid object that refuses every call
// (FWSTATUS_INVALID_STATE) until its connection closes. No call throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/thread_reactor.h"
#include "platform/nrvfire/fw_stream_io.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

class IConnection {
 public:
  // The engine's identifier of the connection, unique while the engine
  // lives; 0 when it has none.
  virtual std::uint64_t GetConnectionId() const = 0;
  // The remote end; for an outbound connection the address the program
  // asked for, whatever a redirect made of it.
  virtual FW_ADDRESS GetRemoteAddress() const = 0;
  // Remote port in network byte order.
  virtual std::uint16_t GetRemotePort() const = 0;
  // Id of the process that owns the connection; 0 when unknown.
  virtual std::uint64_t GetProcessId() const = 0;
  // What the sink's injections need to find this connection.
  virtual FW_INJECTION_ENDPOINT GetInjectionEndpoint() const = 0;

 protected:
  ~IConnection() = default;
};

class IProcess {
 public:
  // Full path of the process's image; empty when unknown (also when the
  // process could not be read, and only its connection's user is known).
  virtual std::wstring GetImagePath() const = 0;
  // 0 when unknown.
  virtual std::uint64_t GetProcessId() const = 0;
  // The SID text of the user whose connection it is: the user who made its
  // socket, as the kernel keeps it; where that is not known, the user the
  // process acts as, from the facts read when the connection arrived.
  // Empty when neither is known. The text stays valid while the request
  // that gave the process is in hand.
  virtual const std::wstring& GetUserSid() const = 0;

 protected:
  ~IProcess() = default;
};

class IActionHandler {
 public:
  // The verdict on the connection or chunk in hand; a later call replaces an
  // earlier one. A connect request takes FW_ACTION_ALLOW, FW_ACTION_ABSORB
  // (the connection is held without reaching the remote end; what the
  // program sends is dropped), FW_ACTION_BLOCK_PACKET (the same) and
  // FW_ACTION_BLOCK_AND_RESET_CONNECTION or FW_ACTION_BLOCK_HOST (the program
  // gets a reset). A data request takes FW_ACTION_ALLOW (the chunk goes on),
  // FW_ACTION_ABSORB or FW_ACTION_BLOCK_PACKET (the chunk is dropped) and the
  // two blocks (the connection is reset). Without any call the engine
  // allows. Other actions: FWSTATUS_INVALID_PARAMETER, nothing changed.
  // The three further values (the core passes 0, 30 and 0) are written to
  // the engine's journal and have no other effect.
  virtual FWSTATUS SetAction(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                             std::uint32_t reserved) = 0;
  // Sends the outbound connection in hand to another address and port
  // (network order) instead of the one the program asked for; `processId` is
  // the process on whose behalf (0: the connection's own). Only from
  // RedirectOutboundConnect and ConnectOutbound (FWSTATUS_INVALID_STATE
  // elsewhere); an address of no IP version or port 0 is
  // FWSTATUS_INVALID_PARAMETER. A redirected connection is relayed as it is:
  // no further callbacks but ConnectionClosed.
  virtual FWSTATUS RedirectConnection(const FW_ADDRESS& address, std::uint16_t port, std::uint64_t processId) = 0;
  // From a data callback whose chunk goes on (FW_ACTION_ALLOW, or no action):
  // the next `count` bytes of the chunk's direction after this chunk go on
  // as they come, with no data callback; the callback after them sees what
  // follows. For a body the plug-in has no need to read. A later call
  // replaces an earlier one; 0 takes it back. Elsewhere (a connect
  // callback, a decided request): FWSTATUS_INVALID_STATE. The pass ends
  // with the connection.
  virtual FWSTATUS PassNextBytes(std::uint64_t count) = 0;
  // From a data callback, before it returns (also one that returns
  // FWSTATUS_PENDING): the chunk in hand ends a message of its direction
  // (a whole request, an answer up to its last byte), so its sender now
  // waits for the other side and holds nothing of it back. The engine then
  // lets the acknowledgement of the chunk ride on the next segment the
  // sender gets instead of sending one at once. Without the call every
  // chunk is acknowledged at once, so that no sender's Nagle waits for a
  // delayed acknowledgement in the middle of a message. Elsewhere (a
  // connect callback, after the data callback returned):
  // FWSTATUS_INVALID_STATE.
  virtual FWSTATUS MarkMessageEnd() = 0;

 protected:
  ~IActionHandler() = default;
};

// One callback's request.
class IRequest {
 public:
  // Null when the engine has no such object for the request (no process for
  // a connection whose process and user are both unknown).
  virtual IConnection* GetConnection() = 0;
  virtual IProcess* GetProcess() = 0;
  virtual IActionHandler* GetActionHandler() = 0;
  // From a connect callback: asks to see the connection's data chunks from
  // now on (InspectInbound/InspectOutbound). Elsewhere: FWSTATUS_INVALID_STATE.
  virtual FWSTATUS NeedTcpStreamData() = 0;
  // The chunk of a data callback; null for the other callbacks.
  virtual const IStreamIo* GetStreamData() = 0;
  // Where the callback runs. True on a thread that may wait (a connect
  // callback on a decision thread); false where it must not (the data
  // callbacks, and the connect callbacks on the connection's network thread
  // when the plug-in said so, IStreamInspectPlugin).
  virtual bool CallerMayWait() { return false; }
  // The reactor of the connection's network thread when the callback runs
  // there, so that the plug-in can await a descriptor of its own on it and
  // carry on there with no other thread involved; null elsewhere and from
  // an engine without one.
  virtual platform::ThreadReactor* NetworkReactor() { return nullptr; }

 protected:
  ~IRequest() = default;
};

}  // namespace NrvFire
