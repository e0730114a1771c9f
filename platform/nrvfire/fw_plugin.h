// A user-mode stream-inspection plug-in: the object a point product hands to
// IPyrolithControl::RegisterUserModePlugin so that the engine asks it about
// the connections that a rule with FW_ACTION_CALL_PLUGIN and its id covers.
//
// The plug-in belongs to its point product; the engine keeps a pointer from
// registration until UnregisterById(plug-in id) returns, and that call waits
// until no callback runs any more (a callback on the unregistering thread
// itself excepted). The engine calls on its own threads, several at a time,
// also for one connection (its inbound and its outbound side). A slot must
// not throw.
#pragma once

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_request.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

class IStreamInspectPlugin {
 public:
  // A data chunk from the remote end (inbound) or from the program
  // (outbound), of a connection whose connect callback called
  // NeedTcpStreamData. FWSTATUS_PENDING: the plug-in completes the request
  // through the sink (before or after returning); the engine waits a bounded
  // time and resets the connection when no completion comes. Any other
  // result: the action set so far applies at once.
  virtual FWSTATUS InspectInbound(IRequest* request) = 0;
  virtual FWSTATUS InspectOutbound(IRequest* request) = 0;
  // A new connection, before any of its data passes. The action set applies
  // when the callback returns, whatever it returns.
  virtual FWSTATUS ConnectInbound(IRequest* request) = 0;
  virtual FWSTATUS ConnectOutbound(IRequest* request) = 0;
  // The connection has ended; the object is valid for the call only. Comes
  // once, after every other callback of the connection has returned, and
  // no callback of the connection follows it.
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
