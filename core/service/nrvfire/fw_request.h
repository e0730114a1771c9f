// The objects the engine hands to a stream-inspection plug-in with each
// callback: the connection, its owning process, the action handler through
// which the plug-in answers, and the request that ties them together. All
// are owned by the engine and valid only while the callback runs.
#pragma once

#include <cstdint>
#include <string>

#include "core/service/nrvfire/fw_stream_io.h"
#include "core/service/nrvfire/fw_types.h"

namespace NrvFire {

class IConnection {
 public:
  // The engine's identifier of the connection; 0 when it has none.
  virtual std::uint64_t GetConnectionId() const = 0;
  virtual FW_ADDRESS GetRemoteAddress() const = 0;
  // Remote port in network byte order.
  virtual std::uint16_t GetRemotePort() const = 0;
  // Id of the process that owns the connection; 0 when unknown.
  virtual std::uint64_t GetProcessId() const = 0;
  // What the sink's injections need to find this connection's flow.
  virtual FW_INJECTION_ENDPOINT GetInjectionEndpoint() const = 0;

 protected:
  ~IConnection() = default;
};

class IProcess {
 public:
  // Full path of the process's image; empty when unknown.
  virtual std::wstring GetImagePath() const = 0;
  virtual std::uint64_t GetProcessId() const = 0;

 protected:
  ~IProcess() = default;
};

class IActionHandler {
 public:
  // The verdict on the connection or chunk in hand. The core always passes
  // 0, 30 and 0 for the three further values.
  virtual FWSTATUS SetAction(FW_ACTION action, std::uint32_t flags, std::uint32_t timeoutSeconds,
                             std::uint32_t reserved) = 0;
  // Sends the connection to another address and port (network order) on
  // behalf of `processId`.
  virtual FWSTATUS RedirectConnection(const FW_ADDRESS& address, std::uint16_t port, std::uint64_t processId) = 0;

 protected:
  ~IActionHandler() = default;
};

// One callback's request.
class IRequest {
 public:
  // Null when the engine has no such object for the request.
  virtual IConnection* GetConnection() = 0;
  virtual IProcess* GetProcess() = 0;
  virtual IActionHandler* GetActionHandler() = 0;
  // Asks to see the connection's data chunks from now on.
  virtual FWSTATUS NeedTcpStreamData() = 0;
  // The chunk of a data callback; null for the other callbacks.
  virtual const IStreamIo* GetStreamData() = 0;

 protected:
  ~IRequest() = default;
};

}  // namespace NrvFire
