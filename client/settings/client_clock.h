// The client clock: seconds since 1970 on which every session time is
// measured. It is set from the local time at start (and after standby) and
// from the web service's time, and between settings it runs on the boot-time
// clock rather than on user-interface timer ticks, so a busy user-interface
// thread never holds the time allowance still.
#pragma once

#include <cstdint>
#include <functional>

namespace client::settings {

class ClientClock {
 public:
  using Source = std::function<std::uint64_t()>;  // monotonic seconds
  using Sync = std::function<bool(std::uint32_t& serverTime)>;

  // The source defaults to the boot-time clock.
  explicit ClientClock(Source source = {});

  void Set(std::uint32_t seconds);
  std::uint32_t Get();
  // Asks `sync` for the service's time; true when the clock took it.
  bool Resync(const Sync& sync);
  // When more than a day has passed since the last attempt, resyncs once.
  void ResyncWhenDue(const Sync& sync);

 private:
  Source m_source;
  std::uint32_t m_base = 0;
  std::uint64_t m_anchor = 0;
  std::uint64_t m_lastSyncAttempt = 0;
};

}  // namespace client::settings
