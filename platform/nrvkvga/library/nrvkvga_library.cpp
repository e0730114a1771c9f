// Our stand-in for the access-control engine's library: one engine per
// process, made on the first request for its factory with the enforcement
// settings of the registry, and kept for the life of the process (policies
// outlive the controls that added them, and the library is never unloaded).
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/base/win_types.h"
#include "platform/nrvkvga/engine/control_objects.h"
#include "platform/nrvkvga/engine/engine.h"
#include "platform/nrvkvga/kvg_control.h"

namespace {

using platform::kvg::Engine;

std::shared_ptr<Engine> ProcessEngine() {
  static std::once_flag once;
  static std::shared_ptr<Engine>* engine = nullptr;
  std::call_once(once, [] {
    auto enforcer = std::make_unique<platform::kvg::Enforcer>(platform::kvg::PathMap::FromSystem(),
                                                             platform::kvg::EnforcementOptions::FromRegistry(),
                                                             platform::kvg::Liveness::System());
    engine = new std::shared_ptr<Engine>(std::make_shared<Engine>(std::move(enforcer)));
  });
  return *engine;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT NotComDllGetInterface(const char* interfaceName,
                                                                                void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (interfaceName == nullptr) return E_INVALIDARG;
  if (std::strcmp(interfaceName, NrvKvg::kKvgControl3Interface) != 0 &&
      std::strcmp(interfaceName, NrvKvg::kKvgControl2Interface) != 0 &&
      std::strcmp(interfaceName, NrvKvg::kKvgControlInterface) != 0) {
    return E_NOINTERFACE;
  }
  try {
    NrvKvg::IKvgControlFactory* factory = platform::kvg::NewControlFactory(ProcessEngine());
    if (factory == nullptr) return E_OUTOFMEMORY;
    *object = factory;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The engine and its policies stay for the life of the process: nothing to
// drop before the library is freed.
extern "C" __attribute__((visibility("default"))) HRESULT NotComDllUnload() { return S_OK; }
