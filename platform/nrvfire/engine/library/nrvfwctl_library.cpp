// Our stand-in for the firewall engine's control library: one engine per
// process, made on the first request for its factory with the options of the
// registry (engine_options.h), and kept for the life of the process (the
// library is never unloaded, and the engine may be called until the very
// end, so it is never destroyed). With interception on, the transparent
// relay feeds it the filtered users' connections while a point product is
// registered; when the relay cannot run, the engine goes on without it.
#include <syslog.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/relay_source/relay_source.h"
#include "platform/nrvfire/fw_ids.h"

namespace {

using platform::nrvfire::Engine;

Engine* MakeEngine() {
  platform::nrvfire::EngineOptions options = platform::nrvfire::ReadEngineOptionsFromTestHooks();
  // The relay catches the filtered users' connections to have them decided:
  // none of them may pass undecided, and a second engine that cannot catch
  // them must not accept a point product as if it could.
  options.failClosed = options.interception.enabled;
  auto* engine = new Engine(options);
  for (const std::string& problem : options.problems) {
    engine->journal().Write("options " + problem);
    syslog(LOG_WARNING, "firewall engine settings: %s", problem.c_str());
  }
  if (options.interception.enabled) {
    auto relay = platform::nrvfire::RelaySourceOptionsFrom(options);
    relay.log = [engine](std::string_view line) { engine->journal().Write(std::string(line)); };
    engine->AddSource(std::make_unique<platform::nrvfire::RelayConnectionSource>(std::move(relay)));
  }
  return engine;
}

Engine* ProcessEngine() {
  static std::once_flag once;
  static Engine* engine = nullptr;
  std::call_once(once, [] { engine = MakeEngine(); });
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
