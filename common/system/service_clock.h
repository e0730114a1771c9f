// The clock and the sleep that the service waits are measured with, so that
// tests can let 30 seconds pass without waiting for them.
#pragma once

#include "platform/base/win_types.h"

namespace common::system {

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  // Milliseconds of a monotonic clock.
  virtual ULONGLONG NowMs() = 0;
  virtual void SleepMs(DWORD ms) = 0;
};

// The system's tick count and sleep; lives for the whole program.
ServiceClock& SystemServiceClock();

}  // namespace common::system
