// A user-mode stream-inspection plug-in: the object a point product hands to
// IPyrolithControl::RegisterUserModePlugin so that the engine asks it about
// the connections that a rule with FW_ACTION_CALL_PLUGIN and its id covers.
//
// The plug-in belongs to its point product; the engine keeps a pointer from
// registration until UnregisterById(plug-in id) returns, and that call waits
// until no callback runs any more (a callback on the unregistering thread
// itself excepted). The engine calls on its own threads, several at a time.
// A slot must not throw.
//
// Threads, and what may wait:
// - The connect callbacks (RedirectOutboundConnect, ConnectInbound,
//   ConnectOutbound) run on the engine's decision threads and may wait (to
//   ask a person, say): the action set applies when the callback returns.
//   A plug-in that says so (DecidesConnectWithoutWaiting) has them called
//   on the connection's network thread instead, and then they must not
//   wait: ConnectInbound and ConnectOutbound may return FWSTATUS_PENDING
//   and complete later, as a data callback does.
// - The data callbacks (InspectInbound, InspectOutbound) and
//   ConnectionClosed run on the engine's network thread that owns the
//   connection, the one that moves the bytes of that connection and of many
//   others. They must never wait: while one runs, none of those connections
//   moves. A decision that has to wait returns FWSTATUS_PENDING and is
//   completed later through the sink, from any thread.
#pragma once

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_request.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

class IStreamInspectPlugin {
 public:
  // A data chunk from the remote end (inbound) or from the program
  // (outbound), of a connection whose connect callback called
  // NeedTcpStreamData. Chunks of one direction come one at a time, in
  // order, each only once the one before it is decided.
  //
  // Any result but FWSTATUS_PENDING: the action set so far applies at once.
  // FWSTATUS_PENDING: the plug-in completes the request through the sink
  // (IStreamInspectSink::InspectInboundCompleted or ...OutboundCompleted)
  // with the action it set on the request. A completion made before the
  // callback returns applies as the callback returns. Otherwise the chunk
  // is held, the chunks after it in its direction wait behind it (the other
  // direction goes on), and the action applies when the completion comes,
  // from whatever thread. The request, its connection and its stream stay
  // valid until the completion. The engine waits no longer than the rule's
  // decision time: then it resets the connection and refuses the late
  // completion (FWSTATUS_NOT_FOUND), as it does after the connection
  // closed. When the plug-in is unregistered, chunks still pending reset
  // their connections.
  virtual FWSTATUS InspectInbound(IRequest* request) = 0;
  virtual FWSTATUS InspectOutbound(IRequest* request) = 0;
  // A new connection, before any of its data passes. Any result but
  // FWSTATUS_PENDING: the action set applies when the callback returns.
  // FWSTATUS_PENDING: the connection waits, unconnected, until the plug-in
  // completes the request through the sink (InspectInboundCompleted or
  // InspectOutboundCompleted, by the connection's direction) with the
  // action it set; a completion before the callback returns applies as it
  // returns. The request stays valid until the completion or
  // ConnectionClosed, whichever comes first; a completion after the close
  // answers FWSTATUS_NOT_FOUND.
  virtual FWSTATUS ConnectInbound(IRequest* request) = 0;
  virtual FWSTATUS ConnectOutbound(IRequest* request) = 0;
  // Asked on the connection's network thread, before any connect callback
  // of a new connection (the request carries its connection and process;
  // no action may be set on it): true when RedirectOutboundConnect and the
  // connect callback of this connection will decide without waiting (a
  // question they need goes out without waiting and the connect callback
  // returns FWSTATUS_PENDING). They are then called on that thread at once;
  // false (the default) has them called on a decision thread that may
  // wait. Must not wait itself.
  virtual bool DecidesConnectWithoutWaiting(IRequest* /*request*/) { return false; }
  // The connection has ended; the object is valid for the call only. Comes
  // once, after every other callback of the connection has returned, and
  // no callback of the connection follows it. Requests of the connection
  // still pending are dropped: completing one answers FWSTATUS_NOT_FOUND.
  // Must not wait (see above).
  virtual void ConnectionClosed(IConnection* connection) = 0;
  // Called once by RegisterUserModePlugin before it returns; a result other
  // than 0 refuses the registration with that result.
  virtual FWSTATUS OnRegistered() = 0;
  // Called once by UnregisterById after the last callback has returned.
  virtual void OnUnregistered() = 0;
  // The plug-in's id, as a rule's action names it.
  virtual GUID GetPluginId() = 0;
  // Before ConnectOutbound: the plug-in may send the connection elsewhere
  // (IActionHandler::RedirectConnection). Its result is ignored.
  virtual FWSTATUS RedirectOutboundConnect(IRequest* request) = 0;
  virtual ~IStreamInspectPlugin() = default;
};

}  // namespace NrvFire
