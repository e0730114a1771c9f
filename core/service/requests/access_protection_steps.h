// The seam through which the core starts and stops access protection (the
// protection of the product's files, keys and processes): the service's
// start and stop and the request pipe's "ap" requests call these two steps.
// Until access protection is wired in, each step logs that it is not
// available and the caller goes on, as a failed start of access protection
// does.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/pipe/pipe_connection.h"

namespace core::service {

struct AccessProtectionSteps {
  std::function<void()> start;
  std::function<void()> stop;
  // Whether the request pipe's "StartAccessProtection" and
  // "StopAccessProtection" from `peer` may be carried out (each asked while
  // the peer's connection is open); unset, root alone may
  // (CurrentAccessProtectionSteps).
  std::function<bool(const platform::pipe::PeerCredentials& peer)> mayStart;
  std::function<bool(const platform::pipe::PeerCredentials& peer)> mayStop;
};

// Steps that log "access protection is not available" and do nothing else.
AccessProtectionSteps UnavailableAccessProtection();

// The steps the service uses (start, stop, the request pipe); unset steps
// log and go on, unset checks let root alone through. Set before the
// service starts.
void SetAccessProtectionSteps(AccessProtectionSteps steps);
AccessProtectionSteps CurrentAccessProtectionSteps();

}  // namespace core::service
