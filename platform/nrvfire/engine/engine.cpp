#include "platform/nrvfire/engine/engine.h"

#include "platform/nrvfire/engine/control_objects.h"
#include "platform/nrvfire/engine/engine_core.h"

namespace platform::nrvfire {

Engine::Engine(EngineOptions options) : core_(std::make_shared<EngineCore>(std::move(options))) {}

Engine::~Engine() { core_->DropSources(); }

NrvFire::IRegisterPointProduct* Engine::CreateFactory() { return NewPointProductFactory(core_); }

IFlowEvents& Engine::flows() { return core_->runner(); }

void Engine::AddSource(std::unique_ptr<IConnectionSource> source) { core_->AddSource(std::move(source)); }

Journal& Engine::journal() { return core_->journal(); }

std::size_t Engine::OpenFlowCount() const { return core_->runner().OpenFlowCount(); }

}  // namespace platform::nrvfire
