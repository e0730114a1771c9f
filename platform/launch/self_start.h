// Starting a program of the suite's as this process's own user: what a
// client may do itself when it holds none of the suite's groups (then what
// it starts holds none either), in place of asking root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/launch/launch_result.h"

namespace platform::launch {

// Whether this process holds the group named `groupName` (primary or
// supplementary). False when there is no such group.
bool ProcessHoldsGroup(const std::string& groupName);

// Starts `program` (a trusted executable, user_spawn.h) with `arguments`
// (the whole vector) as this process's user, with this process's
// environment, detached, with `descriptors` as its 3, 4, ... As
// SpawnDetachedAsUser.
LaunchResult SpawnDetachedAsSelf(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const std::vector<int>& descriptors = {});

}  // namespace platform::launch
