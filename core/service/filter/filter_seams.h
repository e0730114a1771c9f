// What a user's filter reaches outside itself besides the user's client:
// the user's mail proxy and the firewall plug-in's connection list. Both are
// optional; a filter without them behaves as the comments say.
#pragma once

#include <cstdint>

#include "core/service/connection/connection_record.h"

namespace core::service {

class IClientQuestions;

// The user's local POP3/SMTP proxy (owned by the filter). Without one, mail
// ports are never redirected and a refresh has no proxy to restart.
class IFilterMailProxy {
 public:
  virtual ~IFilterMailProxy() = default;
  // Closes every listening and relayed socket of the proxy.
  virtual void ShutdownAllSockets() = 0;
  // Opens the proxy's listeners; the proxy asks the user's client about
  // accounts, senders and recipients through `client`, which outlives it.
  virtual void InitializeProxy(IClientQuestions& client) = 0;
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

}  // namespace core::service
