#include <string>

#include "common/loader/platform_library_loader.h"
#include "common/system/service_helper.h"
#include "platform/qmx/qmx_control.h"

namespace common::system {
namespace {

using platform::qmx::IQmxControl;
using platform::qmx::IQmxService;
using platform::qmx::IQmxServiceManager;

// Holds one reference of a module-service object and releases it.
template <typename T>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (object_ != nullptr) object_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T** out() { return &object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace

bool CServiceHelper::StartServiceThroughQmx(std::wstring_view name) const {
  void* object = nullptr;
  if (loader::NotComDllGetInterface(platform::qmx::kQmxLibraryName, platform::qmx::kQmxControlInterface, &object,
                                    nullptr) != 0) {
    return false;
  }
  Held<IQmxControl> control;
  *control.out() = static_cast<IQmxControl*>(object);
  if (!control) return false;

  Held<IQmxServiceManager> manager;
  if (FAILED(control->GetServiceManager(manager.out())) || !manager) return false;

  const std::wstring serviceName(name);
  Held<IQmxService> service;
  if (FAILED(manager->GetService(serviceName.c_str(), 0, service.out())) || !service) return false;

  DWORD state = 0;
  if (FAILED(service->GetState(&state))) return false;
  if (state == SERVICE_RUNNING) return true;
  return SUCCEEDED(service->Start(0, nullptr));
}

}  // namespace common::system
