#include "common/sync/critical_section.h"

namespace common::sync {

CriticalSectionManager::CriticalSectionManager() = default;
CriticalSectionManager::~CriticalSectionManager() = default;

CriticalSectionManager& CriticalSectionManager::Instance() {
  static CriticalSectionManager manager;
  return manager;
}

void CriticalSectionManager::AddRef(std::uint32_t id) {
  std::lock_guard guard(m_mapLock);
  auto& section = m_sections[id];
  if (!section) section = std::make_unique<std::recursive_mutex>();
}

void CriticalSectionManager::Release(std::uint32_t) {}

std::recursive_mutex* CriticalSectionManager::Find(std::uint32_t id) {
  std::lock_guard guard(m_mapLock);
  auto it = m_sections.find(id);
  return it == m_sections.end() ? nullptr : it->second.get();
}

void CriticalSectionManager::Enter(std::uint32_t id) {
  // Sections are never removed while the manager lives, so the pointer stays
  // good after the map's lock is dropped.
  if (std::recursive_mutex* section = Find(id)) section->lock();
}

void CriticalSectionManager::Leave(std::uint32_t id) {
  if (std::recursive_mutex* section = Find(id)) section->unlock();
}

CriticalSectionLock::CriticalSectionLock(std::uint32_t id) : m_id(id) {
  CriticalSectionManager::Instance().AddRef(m_id);
}

CriticalSectionLock::~CriticalSectionLock() {
  Unlock();
  CriticalSectionManager::Instance().Release(m_id);
}

void CriticalSectionLock::Lock() {
  CriticalSectionManager::Instance().Enter(m_id);
  m_locked = true;
}

void CriticalSectionLock::Unlock() {
  if (!m_locked) return;
  CriticalSectionManager::Instance().Leave(m_id);
  m_locked = false;
}

}  // namespace common::sync
