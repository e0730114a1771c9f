// What the request pipe's commands ask of the firewall plug-in, narrowed to
// the four commands, so that the dispatch can be tested without an engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace core::service {

class IFirewallCommands {
 public:
  virtual ~IFirewallCommands() = default;
  // Every listed connection of the user is terminated at its next callback.
  virtual void KillConnections(std::wstring_view userSid) = 0;
  // Programs signed by `name` are no longer handed to the inspector.
  virtual void IgnoreAppWithCertificateName(std::wstring_view name) = 0;
  // Every connection of the process, now and later, is terminated.
  virtual void BlockConnectionsByProcessId(std::uint64_t processId) = 0;
  // The first record (oldest first) with that id is whitelisted; false when
  // none has it.
  virtual bool WhitelistConnectionById(std::uint64_t connectionId) = 0;
};

// The running firewall plug-in behind the commands; null while none runs.
// The result keeps the plug-in alive while a command uses it.
std::shared_ptr<IFirewallCommands> RunningFirewallCommands();

}  // namespace core::service
