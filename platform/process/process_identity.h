// What a new connection's owner is asked about: whether the process still
// runs, its program and the user it acts as. Read in one pass over
// /proc/<pid> (stat, exe, status) where the process is found, so that the
// steps after it (the engine's rules, the core's user) take these facts as
// they are and read nothing again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/base/unique_fd.h"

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

// One process held by its /proc folder, for a reader that meets the same
// process again and again (the owner of a program's every new connection).
// Reads through it answer for this one process only: once it has ended they
// fail, so a pid that another process takes later is never read as this
// one. What may change while it runs (its program, by exec; the user it
// acts as) is read anew at every ReadIdentity.
class ProcessHandle {
 public:
  // nullopt when there is no such process, or it cannot be opened (`error`,
  // when given, gets errno: ENOENT for no such process).
  static std::optional<ProcessHandle> Open(std::uint32_t pid, int* error = nullptr);
  static std::optional<ProcessHandle> Open(const std::filesystem::path& procRoot, std::uint32_t pid,
                                           int* error = nullptr);

  std::uint32_t pid() const { return m_pid; }
  // As ReadProcessIdentity, in two system calls: the user it acts as (from
  // the kernel's process handle where it tells them, else the status text
  // read again from its start) and the exe link. nullopt once the process
  // has ended or is a zombie.
  std::optional<ProcessIdentity> ReadIdentity() const;
  // As ReadIdentity, or what a read of it that began at or after `since`
  // gave, by any caller: one read serves the connections that a program
  // opened before it, which are looked up together. The epoch: read now.
  // What an earlier read gave serves only while the process runs: a look at
  // its handle tells, unless `seenRunning` does, a moment after that read
  // ended at which the caller saw the process run (it read one of the
  // process's descriptors through DescriptorFolder(), which fails once the
  // process has ended). Any thread.
  using Clock = std::chrono::steady_clock;
  std::optional<ProcessIdentity> ReadIdentitySince(Clock::time_point since,
                                                   Clock::time_point seenRunning = {}) const;
  // Whether the process still runs (one read of its status); a zombie has
  // ended.
  bool IsAlive() const;
  // The process's descriptor folder (/proc/<pid>/fd), for the *at calls;
  // they fail with ENOENT once the process has ended.
  int DescriptorFolder() const { return m_fds.Get(); }
  // The process's own folder (/proc/<pid>), for the *at calls on its other
  // files; they fail once the process has ended.
  int Folder() const { return m_folder.Get(); }
  // When the process started, in clock ticks after boot (the 22nd field of
  // its stat text): with the pid it names one process for as long as the
  // machine runs. nullopt once the process has ended.
  std::optional<std::uint64_t> StartTime() const;

 private:
  ProcessHandle() = default;

  std::uint32_t m_pid = 0;
  UniqueFd m_folder;  // /proc/<pid>, a path only
  UniqueFd m_fds;     // /proc/<pid>/fd, a path only
  UniqueFd m_status;  // /proc/<pid>/status, open for reading
  // The process's pidfd, for its ids without the status text; none under a
  // made-up /proc or where the kernel has no pidfds.
  UniqueFd m_pidfd;
  // The latest identity read, and when that read began.
  struct LastRead;
  std::shared_ptr<LastRead> m_lastRead;
};

}  // namespace platform::process
