// How long requests spend in each stage of the filtering road, as counts in
// buckets: where the slow 1% waits (in the relay's question for a decision,
// in the question line, for the upstream's answer...). A measuring aid: the
// table is made only when the core is started with KS_STAGE_TIMES naming a
// file, and without it every call below is one load and a branch.
//
// Recording takes no lock: each thread counts into a shard of its own (a
// thread's shard is chosen once), with relaxed atomics. The table is
// written to its file about once a second (whole, then renamed in place),
// so a reader takes a snapshot before and after a run and subtracts. A
// library with its own copy of this code (a shared library linked with it)
// has its own table and file (InstallFromEnvironment); a reader adds them.
//
// Lifetime: Install once at start; the table is never destroyed (a loop
// thread may still record while the process exits), Current never makes one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

enum class Stage : std::uint8_t {
  kAcceptToOwner,     // a new connection accepted until its owner is known (lookup line and lookup)
  kOwnerLookup,       // the owner lookup's own work for one connection
  kOwnerToVerdict,    // owner known until the connect decision
  kUpstreamConnect,   // the upstream connect
  kRequestDecision,   // a held outbound chunk until its decision came back to the loop
  kAnswerDecision,    // a held inbound chunk until its decision came back to the loop
  kResolveHandoff,    // a decision given on another thread until its loop applied it
  kUpstreamAnswer,    // a decided request written upstream until the answer's first bytes
  kQuestionLine,      // a question in its client's line until it went to the pipe
  kQuestionExchange,  // a question sent until its answer (or failure)
  kCount,
};

class StageTimes {
 public:
  using Clock = std::chrono::steady_clock;
  // Bucket i counts times below 2^i microseconds (and at least 2^(i-1));
  // the last one everything longer.
  static constexpr std::size_t kBuckets = 26;
  static constexpr std::size_t kShards = 16;

  // Makes the table once (later calls return the one made) and starts the
  // thread that writes it to `file` every `period`.
  static StageTimes* Install(const std::filesystem::path& file,
                             std::chrono::milliseconds period = std::chrono::milliseconds(1000));
  // For a library loaded into a program (the firewall engine's relay), which
  // has a table of its own: installs one when the program was started with
  // KS_STAGE_TIMES, written to that file's name followed by `suffix`; null
  // without the variable.
  static StageTimes* InstallFromEnvironment(const char* suffix);
  // The table, or null when none was installed.
  static StageTimes* Current() { return s_current.load(std::memory_order_acquire); }

  // Now when a table is installed; the epoch (a start Record ignores)
  // otherwise, so an uninstalled road reads no clock.
  static Clock::time_point Start() { return Current() != nullptr ? Clock::now() : Clock::time_point{}; }
  // Counts `now - start` for `stage`; nothing without a table or a start.
  static void Record(Stage stage, Clock::time_point start, Clock::time_point now = Clock::now());
  void Add(Stage stage, std::chrono::nanoseconds elapsed);

  // The bucket `elapsed` falls into.
  static std::size_t BucketOf(std::chrono::nanoseconds elapsed);
  static const char* Name(Stage stage);

  // The table as text: a line per stage that counted anything, "name count
  // total_us b0 b1 ...".
  std::string Format() const;
  // Writes Format to `file` whole (a temporary beside it, renamed); false
  // when it cannot.
  bool WriteTo(const std::filesystem::path& file) const;

  // Construct only through Install (or in tests).
  StageTimes() = default;
  StageTimes(const StageTimes&) = delete;
  StageTimes& operator=(const StageTimes&) = delete;

 private:
  static constexpr std::size_t kStages = static_cast<std::size_t>(Stage::kCount);
  struct alignas(64) Row {
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> totalNs{0};
  };
  struct alignas(64) Shard {
    std::array<Row, kStages> rows;
  };
  static std::size_t ThreadShard();

  static std::atomic<StageTimes*> s_current;
  std::array<Shard, kShards> m_shards;
};

}  // namespace platform
