#include <string>

#include "common/loader/platform_library_loader.h"
#include "common/system/service_helper.h"
#include "platform/base/ref_ptr.h"
#include "platform/qmx/qmx_control.h"

namespace common::system {
namespace {

using platform::qmx::IQmxControl;
using platform::qmx::IQmxService;
using platform::qmx::IQmxServiceManager;

}  // namespace

bool CServiceHelper::StartServiceThroughQmx(std::wstring_view name) const {
  void* object = nullptr;
  if (loader::NotComDllGetInterface(platform::qmx::kQmxLibraryName, platform::qmx::kQmxControlInterface, &object,
                                    nullptr) != 0) {
    return false;
  }
  const platform::RefPtr<IQmxControl> control(static_cast<IQmxControl*>(object));
  if (!control) return false;

  platform::RefPtr<IQmxServiceManager> manager;
  if (FAILED(control->GetServiceManager(manager.Receive())) || !manager) return false;

  const std::wstring serviceName(name);
  platform::RefPtr<IQmxService> service;
  if (FAILED(manager->GetService(serviceName.c_str(), 0, service.Receive())) || !service) return false;

  DWORD state = 0;
  if (FAILED(service->GetState(&state))) return false;
  if (state == SERVICE_RUNNING) return true;
  return SUCCEEDED(service->Start(0, nullptr));
}

}  // namespace common::system
