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
  std::lock_guard lock(m_mutex);
  if (m_pointProducts.count(id) != 0 || m_plugins.count(id) != 0) return FWSTATUS_ALREADY_EXISTS;
  *serial = m_nextSerial++;
  m_pointProducts.emplace(id, PointProduct{*serial, nullptr});
  return FWSTATUS_SUCCESS;
}

bool Registrations::HasLocked(const GUID& id, std::uint64_t serial) const {
  const auto it = m_pointProducts.find(id);
  return it != m_pointProducts.end() && it->second.serial == serial;
}

bool Registrations::HasPointProduct(const GUID& id, std::uint64_t serial) const {
  std::lock_guard lock(m_mutex);
  return HasLocked(id, serial);
}

bool Registrations::RemovePointProduct(const GUID& id, std::uint64_t serial,
                                       std::vector<std::shared_ptr<PluginSlot>>* plugins,
                                       std::shared_ptr<NotifySlot>* notify) {
  std::lock_guard lock(m_mutex);
  const auto it = m_pointProducts.find(id);
  if (it == m_pointProducts.end() || it->second.serial != serial) return false;
  *notify = std::move(it->second.notify);
  m_pointProducts.erase(it);
  for (auto p = m_plugins.begin(); p != m_plugins.end();) {
    // A reservation in progress stays: its registration finds the owner
    // gone and withdraws it.
    if (p->second.slot->owner == id && p->second.published) {
      plugins->push_back(std::move(p->second.slot));
      p = m_plugins.erase(p);
    } else {
      ++p;
    }
  }
  return true;
}

std::size_t Registrations::PointProductCount() const {
  std::lock_guard lock(m_mutex);
  return m_pointProducts.size();
}

FWSTATUS Registrations::ReservePlugin(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(m_mutex);
  if (!HasLocked(slot->owner, slot->ownerSerial)) return FWSTATUS_INVALID_STATE;
  if (m_pointProducts.count(slot->id) != 0 || m_plugins.count(slot->id) != 0) return FWSTATUS_ALREADY_EXISTS;
  m_plugins.emplace(slot->id, PluginEntry{slot, false});
  return FWSTATUS_SUCCESS;
}

bool Registrations::Publish(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(m_mutex);
  const auto it = m_plugins.find(slot->id);
  if (it == m_plugins.end() || it->second.slot != slot) return false;
  if (!HasLocked(slot->owner, slot->ownerSerial)) {
    m_plugins.erase(it);
    return false;
  }
  it->second.published = true;
  return true;
}

void Registrations::DropReservation(const std::shared_ptr<PluginSlot>& slot) {
  std::lock_guard lock(m_mutex);
  const auto it = m_plugins.find(slot->id);
  if (it != m_plugins.end() && it->second.slot == slot) m_plugins.erase(it);
}

std::shared_ptr<PluginSlot> Registrations::RemovePlugin(const GUID& owner, std::uint64_t serial, const GUID& id) {
  std::lock_guard lock(m_mutex);
  if (!HasLocked(owner, serial)) return nullptr;
  const auto it = m_plugins.find(id);
  if (it == m_plugins.end() || !it->second.published || !(it->second.slot->owner == owner)) return nullptr;
  auto slot = std::move(it->second.slot);
  m_plugins.erase(it);
  return slot;
}

std::shared_ptr<PluginSlot> Registrations::FindPlugin(const GUID& id) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_plugins.find(id);
  if (it == m_plugins.end() || !it->second.published) return nullptr;
  return it->second.slot;
}

bool Registrations::SwapNotify(const GUID& owner, std::uint64_t serial, std::shared_ptr<NotifySlot> next,
                               std::shared_ptr<NotifySlot>* previous) {
  std::lock_guard lock(m_mutex);
  const auto it = m_pointProducts.find(owner);
  if (it == m_pointProducts.end() || it->second.serial != serial) return false;
  *previous = std::exchange(it->second.notify, std::move(next));
  return true;
}

std::shared_ptr<NotifySlot> Registrations::FindNotify(const GUID& owner) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_pointProducts.find(owner);
  return it == m_pointProducts.end() ? nullptr : it->second.notify;
}

}  // namespace platform::nrvfire
