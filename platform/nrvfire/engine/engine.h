// Our stand-in for the firewall engine Pyrolith: it keeps the point
// products' policies and plug-ins, decides every connection that a source
// (flow_source.h) reports, and journals what it does (journal.h).
//
// The control library libnrvfwctl.so holds one engine for its process
// (library/); tests and the simulator tool make their own, each with its own
// options, and drive it through flows() or attach sources.
//
// Everything the engine hands out (factory, control, managers, builders)
// keeps the engine's state alive on its own; the Engine handle may go
// first. Destroying the handle stops the attached sources.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/nrvfire/engine/engine_options.h"
#include "platform/nrvfire/engine/flow_source.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/nrvfire/fw_control.h"

namespace platform::nrvfire {

class EngineCore;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A new factory (one reference, for the caller to release): the object
  // of the interface "PyrolithRegisterPointProduct3".
  NrvFire::IRegisterPointProduct* CreateFactory();

  // Where sources report connections.
  IFlowEvents& flows();
  // Runs `source` while a point product is registered.
  void AddSource(std::unique_ptr<IConnectionSource> source);

  Journal& journal();
  std::size_t OpenFlowCount() const;

 private:
  std::shared_ptr<EngineCore> m_core;
};

}  // namespace platform::nrvfire
