// Starting a program in a user's desktop session: the service's way to bring
// up a user's client program when it is not running, in place of starting a
// process with the user's token on the user's window station.
//
// The user is named by the token of one of the user's desktop processes
// (platform/process/access_token.h), found by the caller; the program gets
// that desktop's session environment (session_environment.h) and runs as the
// user, detached (user_spawn.h). Starts are throttled per user
// (launch_throttle.h): whatever retries the caller makes, a user's program
// is started at most once per kMinLaunchInterval.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/launch/launch_result.h"
#include "platform/launch/user_spawn.h"
#include "platform/process/access_token.h"

namespace platform::launch {

inline constexpr std::chrono::milliseconds kMinLaunchInterval{5000};

// What a start hands the program beyond the desktop's environment: more
// variables, extra groups, descriptors and the guard of SpawnRequest.
struct LaunchExtras {
  std::vector<std::string> environment;
  std::vector<std::uint32_t> extraGroups;
  std::vector<int> descriptors;
  bool guardUntilUndumpable = false;
  std::function<bool(std::int32_t pid)> beforeRun;
};

// Starts `program` as the user of `desktop`. NoDesktop when the desktop
// process's environment cannot be read or the process now runs as someone
// else; NoSuchUser when the user has no account; Throttled when a start for
// that user was made less than kMinLaunchInterval ago (refused starts and
// failed ones count alike); otherwise as SpawnDetachedAsUser. `pid` (may be
// null) receives the new process's id on Ok.
LaunchResult LaunchInUserDesktop(const process::AccessToken& desktop, const std::filesystem::path& program,
                                 std::int32_t* pid = nullptr, const LaunchExtras& extras = {});

// Opens an http or https address with the desktop's opener ("xdg-open") as
// `uid`, in the session environment of that user's process `pid` (the
// program that asked): the opener gets no extra group and nothing of this
// process, so what it starts is the user's own, as if she had started it.
// NotPermitted for any other address (other schemes, blanks or control
// characters, a leading '-', more than kMaxOpenedAddress bytes); otherwise
// as LaunchInUserDesktop, without its throttle.
inline constexpr std::size_t kMaxOpenedAddress = 2048;
LaunchResult OpenAddressInUserDesktop(std::uint32_t uid, std::uint32_t pid, const std::string& address);

// The request that starts `program` as `uid` in the session environment of
// that user's process `desktopPid`: her own program, nothing of this
// process's (no argument, no extra group, no descriptor yet). NoDesktop
// when that process's environment cannot be read or it runs as someone
// else now; NoSuchUser when the user has no account.
LaunchResult DesktopSpawnRequest(std::uint32_t uid, std::uint32_t desktopPid, const std::filesystem::path& program,
                                 SpawnRequest* request);
// Starts a prepared request as every start here does (SpawnDetachedAsUser,
// or the tests' spawner).
LaunchResult SpawnInDesktop(const SpawnRequest& request, std::int32_t* pid);

// For tests: the opener program; an empty path restores the desktop's.
void SetDesktopOpenerForTesting(std::filesystem::path opener);

// For tests: replaces the final step (SpawnDetachedAsUser) of every launch;
// an empty function restores it.
using Spawner = std::function<LaunchResult(const SpawnRequest& request, std::int32_t* pid)>;
void SetSpawnerForTesting(Spawner spawner);
// For tests: forgets the starts the throttle has seen.
void ResetLaunchThrottleForTesting();
// For tests: the clock the throttle reads each start by; an empty function
// restores the steady clock. A test that holds it still sees every start of
// its run within one interval, however slowly the machine runs it.
using LaunchClock = std::function<std::chrono::steady_clock::time_point()>;
void SetLaunchClockForTesting(LaunchClock clock);

}  // namespace platform::launch
