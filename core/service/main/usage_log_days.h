// The core's care of the daily usage logs' folder (platform/folders/
// log_folder.h): put right when the core starts, and gone over again at
// each local midnight (and every kUsageLogRound meanwhile, so that a clock
// set forward or a machine waking from sleep is caught up with), so that
// the members' clients find the day's log made, root's and the suite
// group's, before its first record; a day's log a client made meanwhile
// becomes root's then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace core::service {

inline constexpr std::chrono::minutes kUsageLogRound{10};

// Seconds from `now` (seconds since 1970) to the next local midnight; at
// least 1.
std::int64_t SecondsToNextLocalDay(std::int64_t now);

class CUsageLogDays {
 public:
  CUsageLogDays() = default;
  ~CUsageLogDays();
  CUsageLogDays(const CUsageLogDays&) = delete;
  CUsageLogDays& operator=(const CUsageLogDays&) = delete;

  // Puts the folder right and makes today's log now, then starts the thread
  // that does it again at each midnight. A second Start does the first
  // part only.
  void Start();
  // Ends the thread (at once: it only waits between rounds).
  void Stop();

 private:
  void Run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace core::service
