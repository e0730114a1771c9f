// What a user's filter reaches outside itself besides the user's client:
// the user's mail proxy and the firewall plug-in's connection list. Both are
// optional; a filter without them behaves as the comments say.
#pragma once

#include <cstdint>
#include <memory>

#include "core/service/connection/connection_record.h"

namespace core::service {

class CMyClientInterface;

// The user's local POP3/SMTP proxy (owned by the filter). Without one, mail
// ports are never redirected and a refresh has no proxy to restart.
class IFilterMailProxy {
 public:
  virtual ~IFilterMailProxy() = default;
  // Closes every listening and relayed socket of the proxy.
  virtual void ShutdownAllSockets() = 0;
  // Opens the proxy's listeners; the proxy asks the user's client about
  // accounts, senders and recipients through `client`, which outlives it.
  virtual void InitializeProxy(CMyClientInterface& client) = 0;
  // The local ports mail connections are sent to.
  virtual std::uint16_t SmtpPort() const = 0;
  virtual std::uint16_t Pop3Port() const = 0;
  // Takes over a connection redirected to the proxy, through which it later
  // finds the real server.
  virtual void KeepConnection(const ConnectionRecordPtr& record) = 0;
};

// The stream inspector's operations a filter uses (shared with the firewall
// plug-in, which exists while it is registered). Without it, nothing is
// removed from or marked in the connection list.
class IConnectionControl {
 public:
  virtual ~IConnectionControl() = default;
  // Frees every record of every user whose action is NetAction_Whitelist.
  virtual void RemoveWhitelisted() = 0;
  // Terminates every connection of the process, now and later.
  virtual void BlockConnectionsByProcessId(std::uint64_t processId) = 0;
};

// The connection control of whichever firewall plug-in runs: one object for
// the life of the process, so that a filter made before the plug-in starts
// (the service makes the filters of the current logons first) reaches it
// too. Each call goes to the current target, or does nothing while there is
// none; a call in progress keeps its target alive.
std::shared_ptr<IConnectionControl> FirewallConnectionControl();
// The plug-in's side: its inspector while it runs, null when it stops.
void SetFirewallConnectionTarget(std::shared_ptr<IConnectionControl> target);

}  // namespace core::service
