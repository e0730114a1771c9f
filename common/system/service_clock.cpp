#include "common/system/service_clock.h"

#include "platform/thread/tick_count.h"

namespace common::system {
namespace {

class SystemClock : public ServiceClock {
 public:
  ULONGLONG NowMs() override { return platform::GetTickCount64(); }
  void SleepMs(DWORD ms) override { platform::Sleep(ms); }
};

}  // namespace

ServiceClock& SystemServiceClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace common::system
