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
    : options_(std::move(options)),
      journal_(options_.journal ? Journal(options_.journalFile) : Journal()),
      runner_(journal_, policies_, registrations_, Directory(options_), options_.decisionWait, options_.failClosed) {}

EngineCore::~EngineCore() { DropSources(); }

void EngineCore::DropSources() {
  std::lock_guard lock(sourcesMutex_);
  for (auto& entry : sources_) {
    if (entry.running) entry.source->Stop();
  }
  sources_.clear();
}

FWSTATUS EngineCore::RegisterPointProduct(const GUID& classId, const GUID& id, std::uint64_t* serial) {
  FWSTATUS status = registrations_.AddPointProduct(id, serial);
  if (status == FWSTATUS_SUCCESS && !StartSourcesIfNeeded() && options_.failClosed) {
    // A point product that believed itself in charge while its users'
    // connections are not caught (another engine holds the redirect table)
    // would look healthy and filter nothing.
    std::vector<std::shared_ptr<PluginSlot>> plugins;
    std::shared_ptr<NotifySlot> notify;
    registrations_.RemovePointProduct(id, *serial, &plugins, &notify);
    StopSourcesIfUnused();
    status = FWSTATUS_INVALID_STATE;
  }
  journal_.Write("register-point-product id=" + FormatGuidUtf8(id) + " class=" + FormatGuidUtf8(classId) +
                 " status=" + std::to_string(status));
  return status;
}

FWSTATUS EngineCore::Unregister(const GUID& owner, std::uint64_t serial, const GUID& id) {
  if (id == owner) {
    std::vector<std::shared_ptr<PluginSlot>> plugins;
    std::shared_ptr<NotifySlot> notify;
    if (!registrations_.RemovePointProduct(owner, serial, &plugins, &notify)) {
      journal_.Write("unregister id=" + FormatGuidUtf8(id) + " status=" + std::to_string(FWSTATUS_NOT_FOUND));
      return FWSTATUS_NOT_FOUND;
    }
    for (const auto& plugin : plugins) ClosePlugin(plugin);
    if (notify) CloseNotify(notify);
    for (const GUID& policy : policies_.DeleteAllOf(owner)) {
      journal_.Write("policy-delete id=" + FormatGuidUtf8(policy) + " with-point-product");
    }
    journal_.Write("unregister id=" + FormatGuidUtf8(id) + " point-product status=0");
    StopSourcesIfUnused();
    return FWSTATUS_SUCCESS;
  }
  const auto slot = registrations_.RemovePlugin(owner, serial, id);
  if (!slot) {
    journal_.Write("unregister id=" + FormatGuidUtf8(id) + " status=" + std::to_string(FWSTATUS_NOT_FOUND));
    return FWSTATUS_NOT_FOUND;
  }
  ClosePlugin(slot);
  journal_.Write("unregister id=" + FormatGuidUtf8(id) + " plugin status=0");
  return FWSTATUS_SUCCESS;
}

void EngineCore::ClosePlugin(const std::shared_ptr<PluginSlot>& slot) {
  slot->gate.Close();
  runner_.WakeWaiters();
  slot->gate.WaitIdle();
  {
    std::lock_guard lock(sinksMutex_);
    const auto it = sinks_.find(slot->id);
    if (it != sinks_.end()) it->second->Attach(nullptr);
  }
  journal_.Write("call plugin=" + FormatGuidUtf8(slot->id) + " OnUnregistered");
  slot->plugin->OnUnregistered();
}

void EngineCore::CloseNotify(const std::shared_ptr<NotifySlot>& slot) {
  slot->gate.Close();
  runner_.WakeWaiters();
  slot->gate.WaitIdle();
  journal_.Write("call notify=" + FormatGuidUtf8(slot->owner) + " OnUnregistered");
  slot->handler->OnUnregistered();
}

FWSTATUS EngineCore::RegisterPlugin(const GUID& owner, std::uint64_t serial, const GUID& id,
                                    IStreamInspectPlugin* plugin, IStreamInspectSink** sink) {
  auto slot = std::make_shared<PluginSlot>();
  slot->id = id;
  slot->owner = owner;
  slot->ownerSerial = serial;
  slot->plugin = plugin;
  FWSTATUS status = registrations_.ReservePlugin(slot);
  if (status == FWSTATUS_SUCCESS) {
    journal_.Write("call plugin=" + FormatGuidUtf8(id) + " OnRegistered");
    status = plugin->OnRegistered();
    if (status != FWSTATUS_SUCCESS) registrations_.DropReservation(slot);
  }
  StreamSink* handed = nullptr;
  if (status == FWSTATUS_SUCCESS) {
    {
      std::lock_guard lock(sinksMutex_);
      auto& entry = sinks_[id];
      if (!entry) entry = std::make_unique<StreamSink>(runner_);
      handed = entry.get();
    }
    handed->Attach(slot);
    if (!registrations_.Publish(slot)) {
      // The point product went while the plug-in was being registered.
      handed->Attach(nullptr);
      plugin->OnUnregistered();
      status = FWSTATUS_INVALID_STATE;
    }
  }
  journal_.Write("register-plugin id=" + FormatGuidUtf8(id) + " owner=" + FormatGuidUtf8(owner) +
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
  if (!registrations_.SwapNotify(owner, serial, next, &previous)) return FWSTATUS_INVALID_STATE;
  journal_.Write("notify-handler owner=" + FormatGuidUtf8(owner) + (handler != nullptr ? " set" : " removed"));
  if (previous) CloseNotify(previous);
  if (next) {
    GateCall call(next->gate);
    if (call) next->handler->OnRegistered();
  }
  return FWSTATUS_SUCCESS;
}

void EngineCore::PolicyChanged(const GUID& owner, const GUID& policyId) {
  const auto slot = registrations_.FindNotify(owner);
  if (!slot) return;
  GateCall call(slot->gate);
  if (call) slot->handler->OnPolicyChanged(policyId);
}

void EngineCore::AddSource(std::unique_ptr<IConnectionSource> source) {
  {
    std::lock_guard lock(sourcesMutex_);
    sources_.push_back(SourceEntry{std::move(source), false});
  }
  StartSourcesIfNeeded();
}

bool EngineCore::StartSourcesIfNeeded() {
  std::lock_guard lock(sourcesMutex_);
  if (registrations_.PointProductCount() == 0) return true;
  bool all = true;
  for (auto& entry : sources_) {
    if (!entry.running) {
      entry.running = entry.source->Start(&runner_);
      journal_.Write(std::string("source-start status=") + (entry.running ? "0" : "failed"));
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
  std::lock_guard lock(sourcesMutex_);
  if (registrations_.PointProductCount() != 0) return;
  for (auto& entry : sources_) {
    if (entry.running) {
      entry.source->Stop();
      entry.running = false;
      journal_.Write("source-stop");
    }
  }
}

}  // namespace platform::nrvfire
