// Our stand-in for the platform's module-service library: its control
// objects run the computer's services through platform/service.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/base/ref_counted.h"
#include "platform/qmx/qmx_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_manager.h"

namespace platform::qmx {
namespace {

class QmxService final : public RefCounted<IQmxService> {
 public:
  explicit QmxService(std::unique_ptr<service::Service> service) : m_service(std::move(service)) {}

  HRESULT GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    try {
      service::ServiceStatus status;
      if (!m_service->QueryStatus(&status)) return E_FAIL;
      *state = status.currentState;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT Start(DWORD argumentCount, const wchar_t**) override {
    // A service takes its arguments from its configuration.
    if (argumentCount != 0) return E_INVALIDARG;
    try {
      return m_service->Start() ? S_OK : E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  std::unique_ptr<service::Service> m_service;
};

class QmxServiceManager final : public RefCounted<IQmxServiceManager> {
 public:
  explicit QmxServiceManager(std::unique_ptr<service::ServiceManager> manager) : m_manager(std::move(manager)) {}

  HRESULT GetService(const wchar_t* name, DWORD flags, IQmxService** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (name == nullptr || flags != 0) return E_INVALIDARG;
    try {
      auto service = m_manager->OpenService(name);
      if (!service) return HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
      *out = new QmxService(std::move(service));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  std::unique_ptr<service::ServiceManager> m_manager;
};

class QmxControl final : public RefCounted<IQmxControl> {
 public:
  HRESULT GetServiceManager(IQmxServiceManager** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
      auto manager = service::OpenServiceManager();
      if (!manager) return E_FAIL;
      *out = new QmxServiceManager(std::move(manager));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  BOOL RunServiceDispatcher(const QmxServiceTableEntry* table, DWORD count, const wchar_t* name) override {
    try {
      if (table == nullptr || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      for (DWORD i = 0; i < count; ++i) {
        if (table[i].serviceName == nullptr || std::wstring_view(table[i].serviceName) != name) continue;
        DWORD error = ERROR_SUCCESS;
        if (!service::ServiceDispatcher::Instance().Run(name, table[i].serviceMain, &error)) return Fail(error);
        return TRUE;
      }
      return Fail(ERROR_SERVICE_NOT_IN_EXE);
    } catch (...) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }

  HRESULT RegisterServiceHandler(const wchar_t* name, QmxServiceHandler handler, void* context) override {
    if (name == nullptr || handler == nullptr) return E_INVALIDARG;
    try {
      return service::ServiceDispatcher::Instance().RegisterHandler(name, handler, context)
                 ? S_OK
                 : HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT SetServiceState(const wchar_t* name, DWORD state) override {
    if (name == nullptr) return E_INVALIDARG;
    try {
      return service::ServiceDispatcher::Instance().ReportState(name, state)
                 ? S_OK
                 : HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    } catch (...) {
      return E_FAIL;
    }
  }

  DWORD GetLastError() override { return m_lastError; }

 private:
  static BOOL Fail(DWORD error) {
    m_lastError = error;
    return FALSE;
  }

  static thread_local DWORD m_lastError;
};

thread_local DWORD QmxControl::m_lastError = ERROR_SUCCESS;

}  // namespace
}  // namespace platform::qmx

extern "C" __attribute__((visibility("default"))) HRESULT NotComDllGetInterface(const char* interfaceName,
                                                                                void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (interfaceName == nullptr) return E_INVALIDARG;
  if (std::strcmp(interfaceName, platform::qmx::kQmxControlInterface) != 0) return E_NOINTERFACE;
  auto* control = new (std::nothrow) platform::qmx::QmxControl();
  if (control == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<platform::qmx::IQmxControl*>(control);
  return S_OK;
}
