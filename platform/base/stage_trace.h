// One user's connections, mark by mark: when each of them was accepted, its
// owner known, its connection allowed, its upstream connected, its request
// read and sent on, its answer's first bytes read, and its end. A measuring
// aid beside the stage times (stage_times.h): those count every user's
// connections together, so under one user's burst they tell nothing of
// where another user's single request waited; this follows that user's
// alone, a line per connection, so a reader can put it beside the times
// the user's own program took (the clock is CLOCK_MONOTONIC, which every
// process of the machine shares).
//
// Made only when the program is started with KS_STAGE_TRACE naming a file
// and KS_STAGE_TRACE_UID naming the uid; without them Watches is one load
// and a compare. The lines are appended to the file as each connection
// ends, under a lock (only the watched user's connections write).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

class StageTrace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mark : std::uint8_t {
    kAccepted,     // taken from the listener
    kOwner,        // its owner known
    kVerdict,      // its connection allowed (the upstream connect starts)
    kConnected,    // the upstream connected
    kRequestRead,  // its first outbound bytes read
    kRequestSent,  // the first outbound bytes decided and sent on
    kAnswerRead,   // the first inbound bytes read
    kClosed,       // its end
    kCount,
  };
  // When each mark was passed (the epoch: not passed).
  using Marks = std::array<Clock::time_point, static_cast<std::size_t>(Mark::kCount)>;

  // Reads KS_STAGE_TRACE and KS_STAGE_TRACE_UID once; later calls do
  // nothing.
  static void InstallFromEnvironment();
  // True when `uid`'s connections are traced.
  static bool Watches(std::uint32_t uid);
  // A mark table for a connection of `uid` when it is watched; null
  // otherwise.
  static std::unique_ptr<Marks> MarksFor(std::uint32_t uid);
  // Appends a line for one connection: its `port` (the program's end),
  // the time it was accepted in nanoseconds of the monotonic clock, then
  // each mark's microseconds after that (-1: not passed).
  static void Write(std::uint16_t port, const Marks& marks);
  static std::string_view Header();
};

}  // namespace platform
