#include "platform/nrvfire/engine/registrations.h"

#include <cstring>
#include <utility>

namespace platform::nrvfire {

using namespace NrvFire;

bool GuidLess::operator()(const GUID& a, const GUID& b) const {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

FWSTATUS Registrations::AddPointProduct(const GUID& id, std::uint64_t* serial) {
  std::lock_guard lock(mutex_);
  if (pointProducts_.count(id) != 0 || plugins_.count(id) != 0) return FWSTATUS_ALREADY_EXISTS;
  *serial = nextSerial_++;
  pointProducts_.emplace(id, PointProduct{*serial, nullptr});
  return FWSTATUS_SUCCESS;
}

bool Registrations::HasLocked(const GUID& id, std::uint64_t serial) const {
  const auto it = pointProducts_.find(id);
  return it != pointProducts_.end() && it->second.serial == serial;
}

bool Registrations::HasPointProduct(const GUID& id, std::uint64_t serial) const {
  std::lock_guard lock(mutex_);
  return HasLocked(id, serial);
}

bool Registrations::RemovePointProduct(const GUID& id, std::uint64_t serial,
                                       std::vector<std::shared_ptr<PluginSlot>>* plugins,
                                       std::shared_ptr<NotifySlot>* notify) {
  std::lock_guard lock(mutex_);
  const auto it = pointProducts_.find(id);
  if (it == pointProducts_.end() || it->second.serial != serial) return false;
  *notify = std::move(it->second.notify);
  pointProducts_.erase(it);
  for (auto p = plugins_.begin(); p != plugins_.end();) {
    // A reservation in progress stays: its registration finds the owner
    // gone and withdraws it.
    if (p->second.slot->owner == id && p->second.published) {
      plugins->push_back(std::move(p->second.slot));
      p = plugins_.erase(p);
    } else {
      ++p;
    }
  }
  return true;
}

std::size_t Registrations::PointProductCount() const {
  std::lock_guard lock(mutex_);
  return pointProducts_.size();
}

FWSTATUS Registrations::ReservePlugin(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(mutex_);
  if (!HasLocked(slot->owner, slot->ownerSerial)) return FWSTATUS_INVALID_STATE;
  if (pointProducts_.count(slot->id) != 0 || plugins_.count(slot->id) != 0) return FWSTATUS_ALREADY_EXISTS;
  plugins_.emplace(slot->id, PluginEntry{slot, false});
  return FWSTATUS_SUCCESS;
}

bool Registrations::Publish(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(slot->id);
  if (it == plugins_.end() || it->second.slot != slot) return false;
  if (!HasLocked(slot->owner, slot->ownerSerial)) {
    plugins_.erase(it);
    return false;
  }
  it->second.published = true;
  return true;
}

void Registrations::DropReservation(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(slot->id);
  if (it != plugins_.end() && it->second.slot == slot) plugins_.erase(it);
}

std::shared_ptr<PluginSlot> Registrations::RemovePlugin(const GUID& owner, std::uint64_t serial, const GUID& id) {
  std::lock_guard lock(mutex_);
  if (!HasLocked(owner, serial)) return nullptr;
  const auto it = plugins_.find(id);
  if (it == plugins_.end() || !it->second.published || !(it->second.slot->owner == owner)) return nullptr;
  auto slot = std::move(it->second.slot);
  plugins_.erase(it);
  return slot;
}

std::shared_ptr<PluginSlot> Registrations::FindPlugin(const GUID& id) const {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(id);
  if (it == plugins_.end() || !it->second.published) return nullptr;
  return it->second.slot;
}

bool Registrations::SwapNotify(const GUID& owner, std::uint64_t serial, std::shared_ptr<NotifySlot> next,
                               std::shared_ptr<NotifySlot>* previous) {
  std::lock_guard lock(mutex_);
  const auto it = pointProducts_.find(owner);
  if (it == pointProducts_.end() || it->second.serial != serial) return false;
  *previous = std::exchange(it->second.notify, std::move(next));
  return true;
}

std::shared_ptr<NotifySlot> Registrations::FindNotify(const GUID& owner) const {
  std::lock_guard lock(mutex_);
  const auto it = pointProducts_.find(owner);
  return it == pointProducts_.end() ? nullptr : it->second.notify;
}

}  // namespace platform::nrvfire
