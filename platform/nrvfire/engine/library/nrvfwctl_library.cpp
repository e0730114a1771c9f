// Our stand-in for the firewall engine's control library: one engine per
// process, made on the first request for its factory with the options of the
// registry (engine_options.h), and kept for the life of the process (the
// library is never unloaded, and the engine may be called until the very
// end, so it is never destroyed).
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/win_types.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/fw_ids.h"

namespace {

platform::nrvfire::Engine* ProcessEngine() {
  static std::once_flag once;
  static platform::nrvfire::Engine* engine = nullptr;
  std::call_once(once, [] { engine = new platform::nrvfire::Engine(platform::nrvfire::ReadEngineOptionsFromRegistry()); });
  return engine;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT NotComDllGetInterface(const char* interfaceName,
                                                                                void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (interfaceName == nullptr) return E_INVALIDARG;
  if (std::strcmp(interfaceName, NrvFire::kRegisterPointProductInterface) != 0) return E_NOINTERFACE;
  try {
    *object = static_cast<NrvFire::IRegisterPointProduct*>(ProcessEngine()->CreateFactory());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
