#include "platform/nrvfire/engine/engine_core.h"

#include <thread>

#include "platform/nrvfire/fw_guid.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

std::shared_ptr<IProcessDirectory> Directory(const EngineOptions& options) {
  return options.processes ? options.processes : MakeSystemProcessDirectory();
}

}  // namespace

EngineCore::EngineCore(EngineOptions options)
    : m_options(std::move(options)),
      m_journal(m_options.journal ? Journal(m_options.journalFile) : Journal()),
      m_runner(m_journal, m_policies, m_registrations, Directory(m_options), m_options.decisionWait, m_options.failClosed) {}

EngineCore::~EngineCore() { DropSources(); }

void EngineCore::DropSources() {
  std::lock_guard lock(m_sourcesMutex);
  for (auto& entry : m_sources) {
    if (entry.running) entry.source->Stop();
  }
  m_sources.clear();
}

FWSTATUS EngineCore::RegisterPointProduct(const GUID& classId, const GUID& id, std::uint64_t* serial) {
  FWSTATUS status = m_registrations.AddPointProduct(id, serial);
  if (status == FWSTATUS_SUCCESS && !StartSourcesIfNeeded() && m_options.failClosed) {
    // A point product that believed itself in charge while its users'
    // connections are not caught (another engine holds the redirect table)
    // would look healthy and filter nothing.
    std::vector<std::shared_ptr<PluginSlot>> plugins;
    std::shared_ptr<NotifySlot> notify;
    m_registrations.RemovePointProduct(id, *serial, &plugins, &notify);
    StopSourcesIfUnused();
    status = FWSTATUS_INVALID_STATE;
  }
  m_journal.Write("register-point-product id=" + FormatGuidUtf8(id) + " class=" + FormatGuidUtf8(classId) +
                 " status=" + std::to_string(status));
  return status;
}

FWSTATUS EngineCore::Unregister(const GUID& owner, std::uint64_t serial, const GUID& id) {
  if (id == owner) {
    std::vector<std::shared_ptr<PluginSlot>> plugins;
    std::shared_ptr<NotifySlot> notify;
    if (!m_registrations.RemovePointProduct(owner, serial, &plugins, &notify)) {
      m_journal.Write("unregister id=" + FormatGuidUtf8(id) + " status=" + std::to_string(FWSTATUS_NOT_FOUND));
      return FWSTATUS_NOT_FOUND;
    }
    for (const auto& plugin : plugins) ClosePlugin(plugin);
    if (notify) CloseNotify(notify);
    for (const GUID& policy : m_policies.DeleteAllOf(owner)) {
      m_journal.Write("policy-delete id=" + FormatGuidUtf8(policy) + " with-point-product");
    }
    m_journal.Write("unregister id=" + FormatGuidUtf8(id) + " point-product status=0");
    StopSourcesIfUnused();
    return FWSTATUS_SUCCESS;
  }
  const auto slot = m_registrations.RemovePlugin(owner, serial, id);
  if (!slot) {
    m_journal.Write("unregister id=" + FormatGuidUtf8(id) + " status=" + std::to_string(FWSTATUS_NOT_FOUND));
    return FWSTATUS_NOT_FOUND;
  }
  ClosePlugin(slot);
  m_journal.Write("unregister id=" + FormatGuidUtf8(id) + " plugin status=0");
  return FWSTATUS_SUCCESS;
}

void EngineCore::ClosePlugin(const std::shared_ptr<PluginSlot>& slot) {
  slot->gate.Close();
  m_runner.WakeWaiters();
  slot->gate.WaitIdle();
  {
    std::lock_guard lock(m_sinksMutex);
    const auto it = m_sinks.find(slot->id);
    if (it != m_sinks.end()) it->second->Attach(nullptr);
  }
  m_journal.Write("call plugin=" + FormatGuidUtf8(slot->id) + " OnUnregistered");
  slot->plugin->OnUnregistered();
}

void EngineCore::CloseNotify(const std::shared_ptr<NotifySlot>& slot) {
  slot->gate.Close();
  m_runner.WakeWaiters();
  slot->gate.WaitIdle();
  m_journal.Write("call notify=" + FormatGuidUtf8(slot->owner) + " OnUnregistered");
  slot->handler->OnUnregistered();
}

FWSTATUS EngineCore::RegisterPlugin(const GUID& owner, std::uint64_t serial, const GUID& id,
                                    IStreamInspectPlugin* plugin, IStreamInspectSink** sink) {
  auto slot = std::make_shared<PluginSlot>();
  slot->id = id;
  slot->owner = owner;
  slot->ownerSerial = serial;
  slot->plugin = plugin;
  FWSTATUS status = m_registrations.ReservePlugin(slot);
  if (status == FWSTATUS_SUCCESS) {
    m_journal.Write("call plugin=" + FormatGuidUtf8(id) + " OnRegistered");
    status = plugin->OnRegistered();
    if (status != FWSTATUS_SUCCESS) m_registrations.DropReservation(slot);
  }
  StreamSink* handed = nullptr;
  if (status == FWSTATUS_SUCCESS) {
    {
      std::lock_guard lock(m_sinksMutex);
      auto& entry = m_sinks[id];
      if (!entry) entry = std::make_unique<StreamSink>(m_runner);
      handed = entry.get();
    }
    handed->Attach(slot);
    if (!m_registrations.Publish(slot)) {
      // The point product went while the plug-in was being registered.
      handed->Attach(nullptr);
      plugin->OnUnregistered();
      status = FWSTATUS_INVALID_STATE;
    }
  }
  m_journal.Write("register-plugin id=" + FormatGuidUtf8(id) + " owner=" + FormatGuidUtf8(owner) +
                 " status=" + std::to_string(status));
  if (status == FWSTATUS_SUCCESS) *sink = handed;
  return status;
}

FWSTATUS EngineCore::SetNotifyHandler(const GUID& owner, std::uint64_t serial, IPointProductNotify* handler) {
  std::shared_ptr<NotifySlot> next;
  if (handler != nullptr) {
    next = std::make_shared<NotifySlot>();
    next->owner = owner;
    next->handler = handler;
  }
  std::shared_ptr<NotifySlot> previous;
  if (!m_registrations.SwapNotify(owner, serial, next, &previous)) return FWSTATUS_INVALID_STATE;
  m_journal.Write("notify-handler owner=" + FormatGuidUtf8(owner) + (handler != nullptr ? " set" : " removed"));
  if (previous) CloseNotify(previous);
  if (next) {
    GateCall call(next->gate);
    if (call) next->handler->OnRegistered();
  }
  return FWSTATUS_SUCCESS;
}

void EngineCore::PolicyChanged(const GUID& owner, const GUID& policyId) {
  const auto slot = m_registrations.FindNotify(owner);
  if (!slot) return;
  GateCall call(slot->gate);
  if (call) slot->handler->OnPolicyChanged(policyId);
}

void EngineCore::AddSource(std::unique_ptr<IConnectionSource> source) {
  {
    std::lock_guard lock(m_sourcesMutex);
    m_sources.push_back(SourceEntry{std::move(source), false});
  }
  StartSourcesIfNeeded();
}

bool EngineCore::StartSourcesIfNeeded() {
  std::lock_guard lock(m_sourcesMutex);
  if (m_registrations.PointProductCount() == 0) return true;
  bool all = true;
  for (auto& entry : m_sources) {
    if (!entry.running) {
      entry.running = entry.source->Start(&m_runner);
      m_journal.Write(std::string("source-start status=") + (entry.running ? "0" : "failed"));
    }
    all = all && entry.running;
  }
  return all;
}

void EngineCore::StopSourcesIfUnused() {
  if (CallGate::InAnyCall()) {
    // Called from within a callback that a source's thread runs: stopping
    // the source here would wait for this very thread.
    std::thread([self = shared_from_this()] { self->StopSourcesIfUnused(); }).detach();
    return;
  }
  std::lock_guard lock(m_sourcesMutex);
  if (m_registrations.PointProductCount() != 0) return;
  for (auto& entry : m_sources) {
    if (entry.running) {
      entry.source->Stop();
      entry.running = false;
      m_journal.Write("source-stop");
    }
  }
}

}  // namespace platform::nrvfire
