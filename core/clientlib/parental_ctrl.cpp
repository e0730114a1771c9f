#include "core/clientlib/parental_ctrl.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clientlib/service_monitor.h"
#include "core/service/debuglog/core_debug_log.h"

namespace core::clientlib {
namespace {

std::atomic<CParentalCtrl*> s_pParentalCtrl{nullptr};

// Every object the create path built stays reachable here for the life of
// the process: the client holds interfaces of each one it was given.
std::vector<CParentalCtrl*>& AllObjects() {
  static auto* objects = new std::vector<CParentalCtrl*>;
  return *objects;
}
std::mutex g_objectsLock;

void LogStatus(std::wstring_view text) { service::CCoreDebugLog::Create()->LogStatus(text); }

}  // namespace

CParentalCtrl::CParentalCtrl(std::wstring_view filterPipe, std::wstring listenerPipe)
    : m_comms(filterPipe),
      m_contentFilter(&m_comms),
      m_accessProtection(&m_comms),
      m_registryHandler(&m_comms),
      m_listenerPipe(std::move(listenerPipe)) {}

CParentalCtrl::~CParentalCtrl() {
  m_webEventHandler.StopListenerServer();
  m_comms.Stop();
}

bool CParentalCtrl::StartServiceComms() { return m_comms.Start(); }

HRESULT CParentalCtrl::RegisterAsContentFilter(NrvBKWCore::IContentFilter** filter) {
  if (filter == nullptr) return NrvBKWCore::kResultFail;
  *filter = &m_contentFilter;
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::UnregisterAsContentFilter(NrvBKWCore::IContentFilter** filter) {
  if (filter != nullptr) *filter = nullptr;
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::AddContentListener(NrvBKWCore::IContentListener* listener) {
  if (m_webEventHandler.Listener() != nullptr) {
    m_webEventHandler.SetListener(listener);
    return NrvBKWCore::kResultOk;
  }
  const bool started = m_listenerPipe.empty() ? m_webEventHandler.StartListenerServer()
                                              : m_webEventHandler.StartListenerServer(m_listenerPipe);
  if (!started) {
    LogStatus(L"AddContentListener: the listener pipe server could not be started");
    return NrvBKWCore::kResultFail;
  }
  m_webEventHandler.SetListener(listener);
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::RemoveContentListener(NrvBKWCore::IContentListener*) {
  m_webEventHandler.StopListenerServer();
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::RegisterAsAccessProtection(NrvBKWCore::IAccessProtection** protection) {
  if (protection == nullptr) return NrvBKWCore::kResultFail;
  *protection = &m_accessProtection;
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::UnregisterAsAccessProtection(NrvBKWCore::IAccessProtection** protection) {
  if (protection != nullptr) *protection = nullptr;
  return NrvBKWCore::kResultOk;
}

HRESULT CParentalCtrl::RegisterServiceListener(DWORD periodMs, NrvBKWCore::IServiceListener* listener) {
  return StartServiceMonitor(listener, periodMs) ? NrvBKWCore::kResultOk : NrvBKWCore::kResultFail;
}

HRESULT CParentalCtrl::GetRegistryHandler(NrvBKWCore::IRegistryHandler** handler) {
  if (handler == nullptr) return NrvBKWCore::kResultFail;
  *handler = &m_registryHandler;
  return NrvBKWCore::kResultOk;
}

HRESULT CreateParentalCtrlClient(void** object) {
  auto* ctrl = new CParentalCtrl();
  {
    std::lock_guard<std::mutex> hold(g_objectsLock);
    AllObjects().push_back(ctrl);
  }
  s_pParentalCtrl.store(ctrl);
  if (!ctrl->StartServiceComms()) {
    ctrl->Comms().SetLastErrorText(kNoThreadText);
    LogStatus(L"Inside BKWCoreRegisterParentalCtrlClientCreate - s_pParentalCtrl->StartServiceComms() failed");
    return NrvBKWCore::kResultNoThread;
  }
  *object = static_cast<NrvBKWCore::IParentalCtrl*>(ctrl);
  LogStatus(L"BKWCoreRegisterParentalCtrlClientCreate returns true");
  return NrvBKWCore::kResultOk;
}

CParentalCtrl* LastParentalCtrl() { return s_pParentalCtrl.load(); }

HRESULT GetLibraryInterface(const char* interfaceName, void** object) {
  if (interfaceName == nullptr || object == nullptr) return NrvBKWCore::kResultOk;
  if (std::strcmp(interfaceName, NrvBKWCore::kCreateName) != 0) return NrvBKWCore::kResultOk;
  return CreateParentalCtrlClient(object);
}

}  // namespace core::clientlib
