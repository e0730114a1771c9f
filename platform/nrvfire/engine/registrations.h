// Who is registered with the engine: point products, their stream plug-ins
// and their notification handlers. The slots carry the gates through which
// every call into a plug-in or handler goes (call_gate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/nrvfire/engine/call_gate.h"
#include "platform/nrvfire/fw_notify.h"
#include "platform/nrvfire/fw_plugin.h"
#include "platform/nrvfire/fw_types.h"

namespace platform::nrvfire {

struct PluginSlot {
  GUID id{};
  GUID owner{};  // the point product
  std::uint64_t ownerSerial = 0;  // and its registration
  NrvFire::IStreamInspectPlugin* plugin = nullptr;
  CallGate gate;
};

struct NotifySlot {
  GUID owner{};
  NrvFire::IPointProductNotify* handler = nullptr;
  CallGate gate;
};

// GUIDs as map keys.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const;
};

class Registrations {
 public:
  // Registers a point product and hands back the serial number of this
  // registration, which every later step names (a control object of an
  // earlier registration of the same id must not act on a later one).
  // FWSTATUS_ALREADY_EXISTS when `id` names a point product or plug-in.
  NrvFire::FWSTATUS AddPointProduct(const GUID& id, std::uint64_t* serial);
  bool HasPointProduct(const GUID& id, std::uint64_t serial) const;
  // Removes the point product and hands back its plug-ins and handler, for
  // the caller to close. False when that registration does not exist.
  bool RemovePointProduct(const GUID& id, std::uint64_t serial, std::vector<std::shared_ptr<PluginSlot>>* plugins,
                          std::shared_ptr<NotifySlot>* notify);
  std::size_t PointProductCount() const;

  // Reserves `slot->id` for the plug-in of `slot->owner`'s registration
  // `slot->ownerSerial`: FWSTATUS_INVALID_STATE without that registration,
  // FWSTATUS_ALREADY_EXISTS when the id is taken. The plug-in is not found
  // until Publish.
  NrvFire::FWSTATUS ReservePlugin(const std::shared_ptr<PluginSlot>& slot);
  // Makes a reserved plug-in findable; false (and the reservation dropped)
  // when its point product went meanwhile.
  bool Publish(const std::shared_ptr<PluginSlot>& slot);
  void DropReservation(const std::shared_ptr<PluginSlot>& slot);
  // Removes the plug-in `id` of the owner's registration `serial`; null
  // when there is none.
  std::shared_ptr<PluginSlot> RemovePlugin(const GUID& owner, std::uint64_t serial, const GUID& id);
  // The published plug-in `id`; null when there is none.
  std::shared_ptr<PluginSlot> FindPlugin(const GUID& id) const;

  // Sets the handler of the owner's registration `serial` (null: none) and
  // hands back the one before. False without that registration.
  bool SwapNotify(const GUID& owner, std::uint64_t serial, std::shared_ptr<NotifySlot> next,
                  std::shared_ptr<NotifySlot>* previous);
  std::shared_ptr<NotifySlot> FindNotify(const GUID& owner) const;

 private:
  struct PointProduct {
    std::uint64_t serial = 0;
    std::shared_ptr<NotifySlot> notify;
  };
  bool HasLocked(const GUID& id, std::uint64_t serial) const;
  struct PluginEntry {
    std::shared_ptr<PluginSlot> slot;
    bool published = false;
  };

  mutable std::mutex m_mutex;
  std::map<GUID, PointProduct, GuidLess> m_pointProducts;
  std::map<GUID, PluginEntry, GuidLess> m_plugins;
  std::uint64_t m_nextSerial = 1;
};

}  // namespace platform::nrvfire
