#include "core/service/requests/access_protection_steps.h"

#include <mutex>
#include <utility>

#include "core/service/debuglog/core_debug_log.h"

namespace core::service {
namespace {

std::mutex g_stepsLock;
AccessProtectionSteps g_steps;

void LogUnavailable(const wchar_t* step) {
  CCoreDebugLog::CurrentOrDropping()->LogStatus(std::wstring(step) +
                                                L": access protection is not available; going on without it");
}

}  // namespace

AccessProtectionSteps UnavailableAccessProtection() {
  return {[] { LogUnavailable(L"CAccessProtection::StartAccessProtection"); },
          [] { LogUnavailable(L"CAccessProtection::StopAccessProtection"); },
          {},
          {}};
}

void SetAccessProtectionSteps(AccessProtectionSteps steps) {
  std::lock_guard guard(g_stepsLock);
  g_steps = std::move(steps);
}

AccessProtectionSteps CurrentAccessProtectionSteps() {
  AccessProtectionSteps steps;
  {
    std::lock_guard guard(g_stepsLock);
    steps = g_steps;
  }
  const AccessProtectionSteps unavailable = UnavailableAccessProtection();
  if (!steps.start) steps.start = unavailable.start;
  if (!steps.stop) steps.stop = unavailable.stop;
  // Without the service's checks only root may start or stop it.
  const auto rootOnly = [](const platform::pipe::PeerCredentials& peer) { return peer.valid && peer.uid == 0; };
  if (!steps.mayStart) steps.mayStart = rootOnly;
  if (!steps.mayStop) steps.mayStop = rootOnly;
  return steps;
}

}  // namespace core::service
