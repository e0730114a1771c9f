// The seam through which the core starts and stops access protection (the
// protection of the product's files, keys and processes): the service's
// start and stop and the request pipe's "ap" requests call these two steps.
// Until access protection is wired in, each step logs that it is not
// available and the caller goes on, as a failed start of access protection
// does.
#pragma once

#include <cstdint>
#include <functional>

namespace core::service {

struct AccessProtectionSteps {
  std::function<void()> start;
  std::function<void()> stop;
  // Whether the request pipe's "StopAccessProtection" from the peer
  // `uid`/`pid` may be carried out; unset, every peer may.
  std::function<bool(std::uint32_t uid, std::uint32_t pid)> mayStop;
};

// Steps that log "access protection is not available" and do nothing else.
AccessProtectionSteps UnavailableAccessProtection();

// The steps the service uses (start, stop, the request pipe); unset parts
// log and go on. Set before the service starts.
void SetAccessProtectionSteps(AccessProtectionSteps steps);
AccessProtectionSteps CurrentAccessProtectionSteps();

}  // namespace core::service
