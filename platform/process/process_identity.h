// What a new connection's owner is asked about: whether the process still
// runs, its program and the user it acts as. Read in one pass over
// /proc/<pid> (stat, exe, status) where the process is found, so that the
// steps after it (the engine's rules, the core's user) take these facts as
// they are and read nothing again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::process {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  // As ExecutablePath gives it: the exe link without a " (deleted)" mark;
  // empty when the link cannot be read.
  std::filesystem::path executable;
  // The effective uid, as ReadProcessCredentials gives it; none when the
  // status file cannot be read or parsed.
  std::optional<std::uint32_t> uid;
};

// nullopt when the process does not run (IsProcessAlive would say false).
std::optional<ProcessIdentity> ReadProcessIdentity(std::uint32_t pid);
// The same under `procRoot` in place of ProcRoot() (a reader with a /proc
// of its own).
std::optional<ProcessIdentity> ReadProcessIdentity(const std::filesystem::path& procRoot, std::uint32_t pid);

}  // namespace platform::process
