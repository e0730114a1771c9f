// One engine's whole state, shared by every object it hands out (so that an
// object released after the Engine handle still finds what it needs): the
// journal, the policy store, the registrations, the decision runner, the
// sinks and the connection sources; and the registration steps that the
// control objects perform.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nrvfire/engine/decision_runner.h"
#include "platform/nrvfire/engine/engine_options.h"
#include "platform/nrvfire/engine/flow_source.h"
#include "platform/nrvfire/engine/journal.h"
#include "platform/nrvfire/engine/policy_store.h"
#include "platform/nrvfire/engine/registrations.h"
#include "platform/nrvfire/engine/stream_sink.h"
#include "platform/nrvfire/fw_notify.h"
#include "platform/nrvfire/fw_plugin.h"

namespace platform::nrvfire {

class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  explicit EngineCore(EngineOptions options);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  Journal& journal() { return m_journal; }
  PolicyStore& policies() { return m_policies; }
  DecisionRunner& runner() { return m_runner; }
  IProcessDirectory& processes() { return m_runner.processes(); }

  // A point product's registration is its id and the serial number that
  // RegisterPointProduct hands back (registrations.h).
  NrvFire::FWSTATUS RegisterPointProduct(const GUID& classId, const GUID& id, std::uint64_t* serial);
  bool IsRegistered(const GUID& owner, std::uint64_t serial) const {
    return m_registrations.HasPointProduct(owner, serial);
  }
  // `id` is one of the registration's plug-ins or `owner` itself.
  NrvFire::FWSTATUS Unregister(const GUID& owner, std::uint64_t serial, const GUID& id);
  NrvFire::FWSTATUS RegisterPlugin(const GUID& owner, std::uint64_t serial, const GUID& id,
                                   NrvFire::IStreamInspectPlugin* plugin, NrvFire::IStreamInspectSink** sink);
  NrvFire::FWSTATUS SetNotifyHandler(const GUID& owner, std::uint64_t serial, NrvFire::IPointProductNotify* handler);
  // Tells the owner's handler, if any.
  void PolicyChanged(const GUID& owner, const GUID& policyId);

  // Sources run while at least one point product is registered.
  void AddSource(std::unique_ptr<IConnectionSource> source);
  // Stops and drops every source.
  void DropSources();

 private:
  void ClosePlugin(const std::shared_ptr<PluginSlot>& slot);
  void CloseNotify(const std::shared_ptr<NotifySlot>& slot);
  // True when every source runs (or none needs to).
  bool StartSourcesIfNeeded();
  void StopSourcesIfUnused();

  const EngineOptions m_options;
  Journal m_journal;
  PolicyStore m_policies;
  Registrations m_registrations;
  DecisionRunner m_runner;

  std::mutex m_sinksMutex;
  std::map<GUID, std::unique_ptr<StreamSink>, GuidLess> m_sinks;

  std::mutex m_sourcesMutex;
  struct SourceEntry {
    std::unique_ptr<IConnectionSource> source;
    bool running = false;
  };
  std::vector<SourceEntry> m_sources;
};

}  // namespace platform::nrvfire
