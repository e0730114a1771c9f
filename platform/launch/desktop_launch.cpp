#include "platform/launch/desktop_launch.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/launch/launch_throttle.h"
#include "platform/launch/session_environment.h"
#include "platform/process/process_credentials.h"
#include "platform/text/ascii_case.h"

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

}  // namespace

LaunchResult SpawnInDesktop(const SpawnRequest& request, std::int32_t* pid) {
  Spawner spawner;
  {
    std::lock_guard guard(g_spawnerLock);
    spawner = g_spawner;
  }
  return spawner ? spawner(request, pid) : SpawnDetachedAsUser(request, pid);
}

LaunchResult DesktopSpawnRequest(std::uint32_t uid, std::uint32_t desktopPid, const std::filesystem::path& program,
                                 SpawnRequest* request) {
  std::string block;
  if (desktopPid == 0 || !ReadProcessEnvironment(desktopPid, &block)) return LaunchResult::NoDesktop;
  // The process may have ended and its id gone to someone else's process
  // since the token was taken; its environment must not reach this user.
  const auto now = process::ReadProcessCredentials(desktopPid);
  if (!now || now->uid != uid) return LaunchResult::NoDesktop;
  AccountInfo account;
  if (!LookUpAccount(uid, &account)) return LaunchResult::NoSuchUser;
  request->program = program;
  request->environment = BuildUserEnvironment(block, account);
  request->uid = uid;
  return LaunchResult::Ok;
}

namespace {

std::filesystem::path g_opener;  // guarded by g_spawnerLock; empty: the desktop's

bool IsOpenableAddress(const std::string& address) {
  if (address.empty() || address.size() > kMaxOpenedAddress) return false;
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return text::StartsWithNoCase(address, "http://") || text::StartsWithNoCase(address, "https://");
}

// `program` with one argument as `uid` in the session of her process
// `pid`: her own program, nothing of this process's.
LaunchResult StartAsDesktopUser(std::uint32_t uid, std::uint32_t pid, const std::filesystem::path& program,
                                const std::string& argument) {
  SpawnRequest request;
  const LaunchResult prepared = DesktopSpawnRequest(uid, pid, program, &request);
  if (prepared != LaunchResult::Ok) return prepared;
  request.arguments = {program.string(), argument};
  return SpawnInDesktop(request, nullptr);
}

}  // namespace

LaunchResult OpenAddressInUserDesktop(std::uint32_t uid, std::uint32_t pid, const std::string& address) {
  if (!IsOpenableAddress(address)) return LaunchResult::NotPermitted;
  std::filesystem::path opener;
  {
    std::lock_guard guard(g_spawnerLock);
    opener = g_opener.empty() ? std::filesystem::path("/usr/bin/xdg-open") : g_opener;
  }
  return StartAsDesktopUser(uid, pid, opener, address);
}

void SetDesktopOpenerForTesting(std::filesystem::path opener) {
  std::lock_guard guard(g_spawnerLock);
  g_opener = std::move(opener);
}

LaunchResult LaunchInUserDesktop(const process::AccessToken& desktop, const std::filesystem::path& program,
                                 std::int32_t* pid, const LaunchExtras& extras) {
  const std::uint32_t uid = desktop.uid();
  SpawnRequest request;
  const LaunchResult prepared = DesktopSpawnRequest(uid, desktop.credentials().pid, program, &request);
  if (prepared != LaunchResult::Ok) return prepared;
  request.environment.insert(request.environment.end(), extras.environment.begin(), extras.environment.end());
  request.extraGroups = extras.extraGroups;
  request.descriptors = extras.descriptors;
  request.guardUntilUndumpable = extras.guardUntilUndumpable;
  request.beforeRun = extras.beforeRun;
  if (!Throttle().TryStart(uid, Now())) return LaunchResult::Throttled;
  return SpawnInDesktop(request, pid);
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
