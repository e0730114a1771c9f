#include "common/sync/critical_section.h"

namespace common::sync {

CriticalSectionManager::CriticalSectionManager() = default;
CriticalSectionManager::~CriticalSectionManager() = default;

CriticalSectionManager& CriticalSectionManager::Instance() {
  static CriticalSectionManager manager;
  return manager;
}

void CriticalSectionManager::AddRef(std::uint32_t id) {
  std::lock_guard guard(mapLock_);
  auto& section = sections_[id];
  if (!section) section = std::make_unique<std::recursive_mutex>();
}

void CriticalSectionManager::Release(std::uint32_t) {}

std::recursive_mutex* CriticalSectionManager::Find(std::uint32_t id) {
  std::lock_guard guard(mapLock_);
  auto it = sections_.find(id);
  return it == sections_.end() ? nullptr : it->second.get();
}

void CriticalSectionManager::Enter(std::uint32_t id) {
  // Sections are never removed while the manager lives, so the pointer stays
  // good after the map's lock is dropped.
  if (std::recursive_mutex* section = Find(id)) section->lock();
}

void CriticalSectionManager::Leave(std::uint32_t id) {
  if (std::recursive_mutex* section = Find(id)) section->unlock();
}

CriticalSectionLock::CriticalSectionLock(std::uint32_t id) : id_(id) {
  CriticalSectionManager::Instance().AddRef(id_);
}

CriticalSectionLock::~CriticalSectionLock() {
  Unlock();
  CriticalSectionManager::Instance().Release(id_);
}

void CriticalSectionLock::Lock() {
  CriticalSectionManager::Instance().Enter(id_);
  locked_ = true;
}

void CriticalSectionLock::Unlock() {
  if (!locked_) return;
  CriticalSectionManager::Instance().Leave(id_);
  locked_ = false;
}

}  // namespace common::sync
