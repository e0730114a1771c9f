// Where a hive lives on disk, who owns it, and how this process may open it.
//
// HKEY_LOCAL_MACHINE is <RegistryFolder>/HKLM: owned by root, folders 0755
// and files 0644, so every user reads it and only root writes it. Root's
// programs and every user's client take paths, hosts and switches from it,
// so it is opened only while that holds: the hive's folder must belong to
// root (or to the reading program's own user) and be writable by its owner
// alone, and so must every folder above it unless that folder is sticky;
// otherwise the hive cannot be opened (ERROR_ACCESS_DENIED). A user's
// hive is <UserConfigFolder(uid)>/registry, folders 0700 and files 0600.
//
// Root may open another user's hive (through HKEY_USERS). Such a hive is
// "foreign" to this process: the path below the user's home is walked without
// following symbolic links and must be owned by that user, files root makes
// there are given to the user, the write lock is waited for a bounded time,
// and nothing read from it is cached.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/base/win_types.h"
#include "platform/registry/generation.h"
#include "platform/registry/read_cache.h"
#include "platform/base/unique_fd.h"

namespace platform::registry {

class Hive {
 public:
  // The machine hive.
  static std::shared_ptr<Hive> Machine();
  // The hive of a user as seen by this process's current user; null when the
  // user is unknown.
  static std::shared_ptr<Hive> User(std::uint32_t uid);

  Hive(bool machine, std::uint32_t owner, std::filesystem::path root, std::uint32_t viewer);
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  bool machine() const { return m_machine; }
  std::uint32_t owner() const { return m_owner; }
  const std::filesystem::path& root() const { return m_root; }
  bool foreign() const { return m_foreign; }
  mode_t DirMode() const { return m_machine ? 0755 : 0700; }
  mode_t FileMode() const { return m_machine ? 0644 : 0600; }

  // Opens the hive's root folder; with `create`, makes it first when missing.
  // ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when
  // this process may not open or make it.
  LSTATUS OpenRoot(bool create, UniqueFd& out) const;
  // Gives a file or folder this process made in the hive to the hive's owner
  // (a no-op unless the hive is foreign). The checks are made on `fd`, the
  // very file that is handed over: it must be a folder, or a plain file with
  // one link, so that a hard link the user planted under a store name cannot
  // turn root's chown into a gift of a file of root's. False when refused.
  bool Adopt(int fd) const;
  // Null for foreign hives: their reads are never kept.
  Generation* generation() { return m_generation ? &*m_generation : nullptr; }
  ReadCache& cache() { return m_cache; }

 private:
  LSTATUS OpenForeignRoot(bool create, UniqueFd& out) const;

  bool m_machine;
  std::uint32_t m_owner;
  std::uint32_t m_ownerGroup;
  std::filesystem::path m_root;
  bool m_foreign;
  std::optional<Generation> m_generation;
  ReadCache m_cache;
};

// Maps errno after a failed file-system call to a registry status.
LSTATUS StatusFromErrno(int error, LSTATUS otherwise);

}  // namespace platform::registry
