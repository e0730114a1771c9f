// Process-wide critical sections addressed by a number, so that code in
// different modules can share a lock by agreeing on an id alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace common::sync {

// Owns one re-entrant section per id. A section, once made, lives as long as
// the manager; there is no reference count.
class CriticalSectionManager {
 public:
  CriticalSectionManager();
  ~CriticalSectionManager();
  CriticalSectionManager(const CriticalSectionManager&) = delete;
  CriticalSectionManager& operator=(const CriticalSectionManager&) = delete;

  // The process's manager, made at first use and destroyed at exit.
  static CriticalSectionManager& Instance();

  // Makes the section of an id not seen yet; nothing for a known id.
  void AddRef(std::uint32_t id);
  // Nothing: sections stay until the manager goes.
  void Release(std::uint32_t id);
  // Enters the id's section (again, on the thread that holds it); nothing for
  // an unknown id.
  void Enter(std::uint32_t id);
  // Leaves the id's section once; nothing for an unknown id. The calling
  // thread must have entered it.
  void Leave(std::uint32_t id);

 private:
  std::recursive_mutex* Find(std::uint32_t id);

  std::mutex m_mapLock;  // guards the map only, never held while entering
  std::map<std::uint32_t, std::unique_ptr<std::recursive_mutex>> m_sections;
};

// A scoped hold on one id's section of the process's manager. Made unlocked;
// the destructor leaves the section when it is still held.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(std::uint32_t id);
  ~CriticalSectionLock();
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  void Lock();
  // Leaves the section when this object entered it; nothing otherwise.
  void Unlock();
  bool IsLocked() const { return m_locked; }

 private:
  std::uint32_t m_id;
  bool m_locked = false;
};

}  // namespace common::sync
