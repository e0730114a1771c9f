#include "client/requests/core_binding.h"

#include <cwchar>

#include "common/loader/platform_library_loader.h"
#include "common/log/debug_log_file.h"
#include "common/log/lw_logger.h"
#include "common/pipe/named_pipe_client.h"
#include "common/protocol/client_protocol.h"
#include "common/system/service_helper.h"
#include "platform/text/wformat.h"

namespace client::requests {
namespace {

constexpr DWORD kTrace = 1;
constexpr DWORD kWarn = 4;
constexpr DWORD kError = 8;
constexpr const wchar_t* kUpdateServicePipe = L"BKWCore_Update";

}  // namespace

CoreInterfaceLoader PlatformCoreInterfaceLoader() {
  return [](const wchar_t* libraryName, const char* interfaceName, void** object) {
    return common::loader::NotComDllGetInterface(libraryName, interfaceName, object, nullptr);
  };
}

HRESULT CContentListener::InspectInbound(const wchar_t* request, wchar_t* answer, DWORD answerSize) {
  common::log::LWLogger& log = common::log::LWLogger::Instance();
  std::wstring extracted;
  if (request == nullptr || !common::protocol::ExtractRequest(request, extracted)) {
    log.Log(kError, L"CContentListener::InspectInbound:Extract Request Failed");
    return NrvBKWCore::kResultFail;
  }
  const std::wstring reply = ProcessRequest(extracted, m_handlers);
  if (answer == nullptr || reply.size() >= answerSize) {
    // Said with its size: a list the core cannot take is not silently empty.
    log.Log(kWarn, L"CContentListener::InspectInbound:strActualResponse empty (an answer of %lu units, room for %lu)",
            static_cast<unsigned long>(reply.size()), static_cast<unsigned long>(answer == nullptr ? 0 : answerSize));
    return NrvBKWCore::kResultFail;
  }
  std::wmemcpy(answer, reply.c_str(), reply.size() + 1);
  log.Log(kTrace, L"CContentListener::InspectInbound:Request %s", extracted.c_str());
  log.Log(kTrace, L"CContentListener::InspectInbound:Response %s", reply.c_str());
  return NrvBKWCore::kResultOk;
}

HRESULT CServiceListener::ServiceNotRunning(const wchar_t* serviceName) {
  if (serviceName == nullptr || std::wcscmp(serviceName, kCoreServiceName) != 0) return kResultWrongService;
  CNamedPipeClient refreshd(kUpdateServicePipe);
  if (!refreshd.Start()) return NrvBKWCore::kResultNoThread;
  const auto status = refreshd.Send(L"SERVICE ");
  refreshd.Stop();
  return status == PipeClientStatus_Success ? NrvBKWCore::kResultOk : NrvBKWCore::kResultNoThread;
}

BOOL CServiceListener::QMXServiceNotRunning(const wchar_t* serviceName) {
  common::log::DebugLogFile::Instance().Status(L"::QMXServiceNotRunning() -Called");
  if (serviceName == nullptr || std::wcscmp(serviceName, kCoreServiceName) != 0) return FALSE;
  return common::system::CServiceHelper().StartServiceThroughQmx(kCoreServiceName) ? TRUE : FALSE;
}

ParentalCtrlClientBinding::ParentalCtrlClientBinding(RequestHandlers& handlers, CoreInterfaceLoader loader)
    : m_handlers(handlers), m_loader(std::move(loader)) {}

ParentalCtrlClientBinding::~ParentalCtrlClientBinding() {
  Stop();
  delete m_contentListener;
}

bool ParentalCtrlClientBinding::Fail(const wchar_t* format, HRESULT result) {
  m_lastError = platform::text::FormatW(format, static_cast<std::uint32_t>(result));
  common::log::LWLogger::Instance().Log(kError, L"ParentalCtrlClientBinding::Start:%s", m_lastError.c_str());
  return false;
}

bool ParentalCtrlClientBinding::Start() {
  void* object = nullptr;
  const HRESULT loaded = m_loader(NrvBKWCore::kLibraryName, NrvBKWCore::kCreateName, &object);
  if (loaded != 0 || object == nullptr) {
    return Fail(L"Error from BKWCoreRegisterParentalCtrlClient (%08x)", loaded != 0 ? loaded : NrvBKWCore::kResultFail);
  }
  m_parentalCtrl = static_cast<NrvBKWCore::IParentalCtrl*>(object);
  if (const HRESULT r = m_parentalCtrl->RegisterAsContentFilter(&m_contentFilter); r != 0) {
    return Fail(L"Error from RegisterAsContentFilter (%08x).", r);
  }
  if (const HRESULT r = m_parentalCtrl->RegisterAsAccessProtection(&m_accessProtection); r != 0) {
    return Fail(L"Error from RegisterAsAccessProtection (%08x).", r);
  }
  if (m_contentListener == nullptr) m_contentListener = new CContentListener(m_handlers);
  if (const HRESULT r = m_parentalCtrl->AddContentListener(m_contentListener); r != 0) {
    return Fail(L"Error from AddContentListener (%08x).", r);
  }
  m_parentalCtrl->RegisterServiceListener(kServiceMonitorPeriodMs, &m_serviceListener);
  m_started = true;
  return true;
}

void ParentalCtrlClientBinding::Stop() {
  if (m_parentalCtrl == nullptr) return;
  if (m_contentListener != nullptr) {
    // The library joins its listener thread here, so the listener may go.
    m_parentalCtrl->RemoveContentListener(m_contentListener);
    delete m_contentListener;
    m_contentListener = nullptr;
  }
  if (m_contentFilter != nullptr) m_parentalCtrl->UnregisterAsContentFilter(&m_contentFilter);
  void* ignored = nullptr;
  m_loader(NrvBKWCore::kLibraryName, NrvBKWCore::kDestroyName, &ignored);
  m_parentalCtrl = nullptr;
  m_contentFilter = nullptr;
  m_registryHandler = nullptr;
  m_accessProtection = nullptr;
}

void ParentalCtrlClientBinding::RefreshUserData() {
  if (m_contentFilter != nullptr) m_contentFilter->RefreshUserData();
}

void ParentalCtrlClientBinding::KillConnections() {
  if (m_contentFilter != nullptr) m_contentFilter->KillConnections();
}

void ParentalCtrlClientBinding::UpdateClientState(std::uint64_t state) {
  if (m_contentFilter != nullptr) m_contentFilter->UpdateClientState(state);
}

void ParentalCtrlClientBinding::BlockConnectionsByProcessId(std::int32_t processId) {
  if (m_contentFilter != nullptr) m_contentFilter->BlockConnectionsByProcessId(processId);
}

bool ParentalCtrlClientBinding::OpenInDesktop(const std::wstring& url) {
  return m_contentFilter != nullptr && m_contentFilter->OpenInDesktop(url.c_str()) == NrvBKWCore::kResultOk;
}

bool ParentalCtrlClientBinding::StartPageView(const std::wstring& argument) {
  return m_contentFilter != nullptr && m_contentFilter->StartPageView(argument.c_str()) == NrvBKWCore::kResultOk;
}

void ParentalCtrlClientBinding::StopAccessProtection() {
  if (m_accessProtection != nullptr) m_accessProtection->StopAccessProtection();
}

void ParentalCtrlClientBinding::StartAccessProtection() {
  if (m_accessProtection != nullptr) m_accessProtection->StartAccessProtection();
}

NrvBKWCore::IRegistryHandler* ParentalCtrlClientBinding::GetRegistryHandler() {
  if (m_registryHandler == nullptr && m_parentalCtrl != nullptr) m_parentalCtrl->GetRegistryHandler(&m_registryHandler);
  return m_registryHandler;
}

}  // namespace client::requests
