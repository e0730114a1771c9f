#include "core/service/plugin/pyrolith_plugin.h"

#include <mutex>
#include <new>
#include <utility>

#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/plugin/plugin_log.h"

namespace core::service {
namespace {

// Serialises Start and Stop with each other; held while the worker
// registers or unregisters.
std::mutex g_lifecycleLock;
// Guards only the reference, so that commands never wait for a stop.
std::mutex g_instanceLock;
std::shared_ptr<CPyrolithPlugin> g_instance;
std::mutex g_refusedLock;
CPyrolithPlugin::RefusedHandler g_refused;

void ReportRefused(std::int32_t result) {
  CPyrolithPlugin::RefusedHandler handler;
  {
    std::lock_guard guard(g_refusedLock);
    handler = g_refused;
  }
  if (handler) handler(result);
}

void SetInstance(std::shared_ptr<CPyrolithPlugin> plugin) {
  std::shared_ptr<CPyrolithPlugin> previous;
  {
    std::lock_guard guard(g_instanceLock);
    previous = std::exchange(g_instance, std::move(plugin));
  }
  // A plug-in let go here is destroyed outside the lock.
}

// While the plug-in exists, a user's logout decides every exempted
// connection anew, and the filters reach its connection list.
void WireIntoCore(const std::shared_ptr<CPyrolithPlugin>& plugin) {
  CMyClientInterface::SetLoggedOutHandler([] { FirewallConnectionControl()->RemoveWhitelisted(); });
  SetFirewallConnectionTarget(std::shared_ptr<IConnectionControl>(plugin, &plugin->Inspector()));
}

void UnwireFromCore() {
  CMyClientInterface::SetLoggedOutHandler(nullptr);
  SetFirewallConnectionTarget(nullptr);
}

}  // namespace

// ---- process-wide lifecycle --------------------------------------------------------

bool CPyrolithPlugin::Start() { return Start(nullptr); }

bool CPyrolithPlugin::Start(PointProductFactorySource source) {
  plugin_log::Status(L"CPyrolithPlugin::Start()");
  std::lock_guard life(g_lifecycleLock);
  // A second plug-in would register the same ids again and orphan the
  // first one's thread; the running one stays.
  if (GetInstance()) return true;
  std::shared_ptr<CPyrolithPlugin> plugin;
  try {
    plugin.reset(new CPyrolithPlugin(std::move(source)));
  } catch (const std::bad_alloc&) {
    plugin_log::Error(L"CPyrolithPlugin::Start() - out of memory", 0);
    return true;
  }
  SetInstance(plugin);
  WireIntoCore(plugin);
  plugin->StartWin32Thread();
  plugin->Register();
  return true;
}

bool CPyrolithPlugin::Stop() {
  plugin_log::Status(L"CPyrolithPlugin::Stop()");
  std::lock_guard life(g_lifecycleLock);
  std::shared_ptr<CPyrolithPlugin> plugin = GetInstance();
  if (!plugin) return false;
  plugin->Unregister();
  plugin->CMegaThreadWin32::Stop();
  UnwireFromCore();
  SetInstance(nullptr);
  // The plug-in goes here, or when a command that still holds it ends.
  plugin.reset();
  return true;
}

void CPyrolithPlugin::SetRefusedHandler(RefusedHandler handler) {
  std::lock_guard guard(g_refusedLock);
  g_refused = std::move(handler);
}

std::shared_ptr<CPyrolithPlugin> CPyrolithPlugin::GetInstance() {
  std::lock_guard guard(g_instanceLock);
  return g_instance;
}

CPyrolithPlugin::CPyrolithPlugin(PointProductFactorySource source)
    : CMegaThreadWin32(-1),
      m_registration(std::move(source)),
      m_registerEvent(platform::Event::Kind::Manual, false),
      m_unregisterEvent(platform::Event::Kind::Manual, false) {}

CPyrolithPlugin::~CPyrolithPlugin() { CMegaThreadWin32::Stop(); }

// ---- requests to the worker ---------------------------------------------------------

void CPyrolithPlugin::Register() {
  plugin_log::Status(L"CPyrolithPlugin::Register()");
  RequestWorkAndWait(m_registerEvent, false);
}

void CPyrolithPlugin::Unregister() {
  plugin_log::Status(L"CPyrolithPlugin::Unregister()");
  RequestWorkAndWait(m_unregisterEvent, true);
}

bool CPyrolithPlugin::DoWork() {
  // Both requests may be pending when the worker wakes (a stop right after
  // the start sets both before it runs); one wake-up must serve both, or
  // the unregistration would never run and Unregister would wait forever.
  if (m_registerEvent.IsSet()) RegisterWithPyrolith();
  if (m_unregisterEvent.IsSet()) UnregisterWithPyrolith();
  return true;
}

// ---- on the worker's thread --------------------------------------------------------

bool CPyrolithPlugin::RegisterWithPyrolith() {
  plugin_log::Status(L"CPyrolithPlugin::RegisterWithPyrolith()");
  if (m_registered) {
    m_registerEvent.Reset();
    return true;
  }
  plugin_log::Status(L"CPyrolithPlugin::RegisterWithPyrolith() - Not registered already");
  const std::int32_t product = m_registration.RegisterPointProduct();
  if (product != 0) plugin_log::Error(L"Failed to register as a point product", product);
  if (product == NrvFire::FWSTATUS_INVALID_STATE) ReportRefused(product);
  m_notificationHandler.SetControl(m_registration.Control());
  const std::int32_t inspector = m_inspector.RegisterPlugin(m_registration.Control());
  if (inspector != 0) plugin_log::Error(L"Failed to register user mode plugin", inspector);
  const bool rules = m_registration.CreateRules();
  if (!rules) plugin_log::Error(L"Failed to create the firewall rules", 0);
  m_registerEvent.Reset();
  m_registered = product == 0 && inspector == 0 && rules;
  return m_registered;
}

bool CPyrolithPlugin::UnregisterWithPyrolith() {
  plugin_log::Status(L"CPyrolithPlugin::UnregisterWithPyrolith()");
  m_inspector.UnregisterPlugin();
  m_notificationHandler.SetControl(nullptr);
  const std::int32_t result = m_registration.UnregisterPointProduct();
  if (result != 0) plugin_log::Error(L"Failed to Unregister point product", result);
  m_unregisterEvent.Reset();
  m_registered = result != 0;
  return result == 0;
}

// ---- request-pipe commands ----------------------------------------------------------

void CPyrolithPlugin::IgnoreAppWithCertificateName(std::wstring_view name) {
  m_registration.AddIgnoredSigner(name);
}

void CPyrolithPlugin::KillConnections(std::wstring_view userSid) { m_inspector.KillConnections(userSid); }

}  // namespace core::service
