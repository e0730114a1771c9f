#include "platform/launch/launch_result.h"

namespace platform::launch {

const char* LaunchResultName(LaunchResult result) {
  switch (result) {
    case LaunchResult::Ok: return "Ok";
    case LaunchResult::Throttled: return "Throttled";
    case LaunchResult::UntrustedExecutable: return "UntrustedExecutable";
    case LaunchResult::NoSuchUser: return "NoSuchUser";
    case LaunchResult::NoDesktop: return "NoDesktop";
    case LaunchResult::NotPermitted: return "NotPermitted";
    case LaunchResult::SpawnFailed: return "SpawnFailed";
    case LaunchResult::PrivilegeDropFailed: return "PrivilegeDropFailed";
    case LaunchResult::ExecFailed: return "ExecFailed";
  }
  return "Unknown";
}

}  // namespace platform::launch
