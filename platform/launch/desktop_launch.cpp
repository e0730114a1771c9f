#include "platform/launch/desktop_launch.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/launch/launch_throttle.h"
#include "platform/launch/session_environment.h"
#include "platform/process/process_credentials.h"

namespace platform::launch {
namespace {

LaunchThrottle& Throttle() {
  static LaunchThrottle throttle(kMinLaunchInterval);
  return throttle;
}

std::mutex g_spawnerLock;
Spawner g_spawner;
LaunchClock g_clock;  // guarded by g_spawnerLock

LaunchThrottle::Clock::time_point Now() {
  {
    std::lock_guard guard(g_spawnerLock);
    if (g_clock) return g_clock();
  }
  return LaunchThrottle::Clock::now();
}

LaunchResult Spawn(const SpawnRequest& request, std::int32_t* pid) {
  Spawner spawner;
  {
    std::lock_guard guard(g_spawnerLock);
    spawner = g_spawner;
  }
  return spawner ? spawner(request, pid) : SpawnDetachedAsUser(request, pid);
}

}  // namespace

LaunchResult LaunchInUserDesktop(const process::AccessToken& desktop, const std::filesystem::path& program,
                                 std::int32_t* pid, const LaunchExtras& extras) {
  const std::uint32_t uid = desktop.uid();
  const std::uint32_t desktopPid = desktop.credentials().pid;
  std::string block;
  if (desktopPid == 0 || !ReadProcessEnvironment(desktopPid, &block)) return LaunchResult::NoDesktop;
  // The process may have ended and its id gone to someone else's process
  // since the token was taken; its environment must not reach this user.
  const auto now = process::ReadProcessCredentials(desktopPid);
  if (!now || now->uid != uid) return LaunchResult::NoDesktop;
  AccountInfo account;
  if (!LookUpAccount(uid, &account)) return LaunchResult::NoSuchUser;

  SpawnRequest request;
  request.program = program;
  request.environment = BuildUserEnvironment(block, account);
  request.environment.insert(request.environment.end(), extras.environment.begin(), extras.environment.end());
  request.uid = uid;
  request.extraGroups = extras.extraGroups;
  request.descriptors = extras.descriptors;
  request.guardUntilUndumpable = extras.guardUntilUndumpable;
  request.beforeRun = extras.beforeRun;
  if (!Throttle().TryStart(uid, Now())) return LaunchResult::Throttled;
  return Spawn(request, pid);
}

void SetSpawnerForTesting(Spawner spawner) {
  std::lock_guard guard(g_spawnerLock);
  g_spawner = std::move(spawner);
}

void ResetLaunchThrottleForTesting() { Throttle().Reset(); }

void SetLaunchClockForTesting(LaunchClock clock) {
  std::lock_guard guard(g_spawnerLock);
  g_clock = std::move(clock);
}

}  // namespace platform::launch
