#include "core/service/requests/firewall_commands.h"

#include "core/service/connection/net_action.h"
#include "core/service/plugin/pyrolith_plugin.h"

namespace core::service {
namespace {

class PluginCommands final : public IFirewallCommands {
 public:
  explicit PluginCommands(std::shared_ptr<CPyrolithPlugin> plugin) : m_plugin(std::move(plugin)) {}
  void KillConnections(std::wstring_view userSid) override { m_plugin->KillConnections(userSid); }
  void IgnoreAppWithCertificateName(std::wstring_view name) override { m_plugin->IgnoreAppWithCertificateName(name); }
  void BlockConnectionsByProcessId(std::uint64_t processId) override {
    m_plugin->Inspector().BlockConnectionsByProcessId(processId);
  }
  bool WhitelistConnectionById(std::uint64_t connectionId) override {
    return m_plugin->Inspector().Connections().SetActionById(connectionId, NetAction_Whitelist);
  }

 private:
  std::shared_ptr<CPyrolithPlugin> m_plugin;
};

}  // namespace

std::shared_ptr<IFirewallCommands> RunningFirewallCommands() {
  std::shared_ptr<CPyrolithPlugin> plugin = CPyrolithPlugin::GetInstance();
  if (!plugin) return nullptr;
  return std::make_shared<PluginCommands>(std::move(plugin));
}

}  // namespace core::service
