// Starting a program as another user, detached from this process: the
// system's half of starting a program in a user's desktop.
//
// The new process gets the user's uid, primary group and supplementary
// groups (from the user database, as a login sets them), its own session
// (setsid), the standard streams on /dev/null, no other descriptor of this
// process, default signal handling, the user's home (else "/") as working
// folder, and exactly the environment given. It is not this process's child
// (started through an intermediate process that ends at once), so nobody has
// to wait for it. No shell is involved: the program is executed directly
// with the arguments given.
//
// Only a program that passes CheckTrustedExecutable is started, by its
// resolved path.
#pragma once

#include <cstdint>
#include <filesystem>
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
};

// Starts the program and returns once it runs (its exec succeeded) or failed
// to. `pid` (may be null) receives the new process's id on Ok.
// NotPermitted when this process is not root and `uid` is not its own uid (it
// then stays as it is rather than fail half-way).
LaunchResult SpawnDetachedAsUser(const SpawnRequest& request, std::int32_t* pid);

}  // namespace platform::launch
