#include "platform/nrvfire/engine/engine.h"

#include "platform/nrvfire/engine/control_objects.h"
#include "platform/nrvfire/engine/engine_core.h"

namespace platform::nrvfire {

Engine::Engine(EngineOptions options) : m_core(std::make_shared<EngineCore>(std::move(options))) {}

Engine::~Engine() { m_core->DropSources(); }

NrvFire::IRegisterPointProduct* Engine::CreateFactory() { return NewPointProductFactory(m_core); }

IFlowEvents& Engine::flows() { return m_core->runner(); }

void Engine::AddSource(std::unique_ptr<IConnectionSource> source) { m_core->AddSource(std::move(source)); }

Journal& Engine::journal() { return m_core->journal(); }

std::size_t Engine::OpenFlowCount() const { return m_core->runner().OpenFlowCount(); }

}  // namespace platform::nrvfire
