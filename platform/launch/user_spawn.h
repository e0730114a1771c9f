// Starting a program as another user, detached from this process: the
// system's half of starting a program in a user's desktop.
//
// The new process gets the user's uid, primary group and supplementary
// groups (from the user database, as a login sets them) and the extra
// groups the request names, its own session
// (setsid), the standard streams on /dev/null, no other descriptor of this
// process, default signal handling, the user's home (else "/") as working
// folder, and exactly the environment given. It is not this process's child
// (started through an intermediate process that ends at once), so nobody has
// to wait for it. No shell is involved: the program is executed directly
// with the arguments given.
//
// Only a program that passes CheckTrustedExecutable is started, by its
// resolved path.
//
// A program whose user must never reach into it (the client, which root
// trusts) is guarded from its exec until it has made itself non-dumpable:
// a user may trace any dumpable process of their own, and a program is
// dumpable from its exec until its own first steps change that. The
// intermediate process traces it over that stretch (a process has one
// tracer at most, so no one else can attach), follows its threads, and
// lets it go at the system call that makes it non-dumpable; should it end
// the tracer, or take longer than kGuardLimit, the program is killed. Where
// the system lets no process trace another (Yama's ptrace_scope 3) there is
// nothing to guard against, and no guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/launch/launch_result.h"

namespace platform::launch {

struct SpawnRequest {
  std::filesystem::path program;
  // The whole argument vector; empty means just the program's path.
  std::vector<std::string> arguments;
  // "NAME=value" texts; the program sees nothing else.
  std::vector<std::string> environment;
  std::uint32_t uid = 0;
  // Groups the program gets beyond the user's own, when it is started as
  // another user: what the suite gives its own programs (the client's group
  // for the shared logs) and not the user's other processes. Every program
  // it starts in turn inherits them, and a process that is not root cannot
  // drop them.
  std::vector<std::uint32_t> extraGroups;
  // Descriptors of this process that the program gets as 3, 4, ... in this
  // order; every other descriptor ends at exec.
  std::vector<int> descriptors;
  // Guard the program until it has made itself non-dumpable (see above).
  bool guardUntilUndumpable = false;
  // Called with the program's pid once its process exists and before it
  // runs any code of its own (it waits before its exec; the caller records
  // it); false ends it, and the start fails.
  std::function<bool(std::int32_t pid)> beforeRun;
};

inline constexpr unsigned kGuardLimitSeconds = 30;

// Starts the program and returns once it runs (its exec succeeded; with the
// guard, once it is non-dumpable) or failed to. `pid` (may be null) receives the new process's id on Ok.
// NotPermitted when this process is not root and `uid` is not its own uid (it
// then stays as it is rather than fail half-way).
LaunchResult SpawnDetachedAsUser(const SpawnRequest& request, std::int32_t* pid);

}  // namespace platform::launch
