#include "platform/base/stage_times.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

std::atomic<StageTimes*> StageTimes::s_current{nullptr};

namespace {

const char* const kNames[] = {
    "accept_to_owner",  "owner_lookup",    "owner_to_verdict", "upstream_connect",  "request_decision",
    "answer_decision",  "resolve_handoff", "upstream_answer",  "question_line",     "question_exchange",
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(Stage::kCount));

std::filesystem::path& InstalledFile() {
  static std::filesystem::path file;
  return file;
}

void WriteAtExit() {
  if (StageTimes* times = StageTimes::Current()) times->WriteTo(InstalledFile());
}

}  // namespace

StageTimes* StageTimes::Install(const std::filesystem::path& file, std::chrono::milliseconds period) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Never destroyed: loop threads may record while the process exits.
    auto* times = new StageTimes();
    InstalledFile() = file;
    s_current.store(times, std::memory_order_release);
    std::atexit(WriteAtExit);
    try {
      std::thread([times, file, period] {
        for (;;) {
          std::this_thread::sleep_for(period);
          times->WriteTo(file);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No writer thread: the table is still written at exit.
    }
  });
  return Current();
}

StageTimes* StageTimes::InstallFromEnvironment(const char* suffix) {
  if (StageTimes* installed = Current()) return installed;
  const char* file = std::getenv("KS_STAGE_TIMES");
  if (file == nullptr || *file == '\0') return nullptr;
  return Install(std::string(file) + (suffix != nullptr ? suffix : ""));
}

std::size_t StageTimes::ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

std::size_t StageTimes::BucketOf(std::chrono::nanoseconds elapsed) {
  const auto us = elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()) / 1000;
  const std::size_t bucket = static_cast<std::size_t>(std::bit_width(us));
  return bucket < kBuckets ? bucket : kBuckets - 1;
}

const char* StageTimes::Name(Stage stage) {
  const auto index = static_cast<std::size_t>(stage);
  return index < kStages ? kNames[index] : "?";
}

void StageTimes::Record(Stage stage, Clock::time_point start, Clock::time_point now) {
  if (start == Clock::time_point{}) return;
  if (StageTimes* times = Current()) times->Add(stage, now - start);
}

void StageTimes::Add(Stage stage, std::chrono::nanoseconds elapsed) {
  const auto index = static_cast<std::size_t>(stage);
  if (index >= kStages) return;
  Row& row = m_shards[ThreadShard()].rows[index];
  row.buckets[BucketOf(elapsed)].fetch_add(1, std::memory_order_relaxed);
  row.count.fetch_add(1, std::memory_order_relaxed);
  row.totalNs.fetch_add(static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0),
                        std::memory_order_relaxed);
}

std::string StageTimes::Format() const {
  std::string text;
  for (std::size_t stage = 0; stage < kStages; ++stage) {
    std::uint64_t buckets[kBuckets] = {};
    std::uint64_t count = 0;
    std::uint64_t totalNs = 0;
    for (const Shard& shard : m_shards) {
      const Row& row = shard.rows[stage];
      for (std::size_t b = 0; b < kBuckets; ++b) buckets[b] += row.buckets[b].load(std::memory_order_relaxed);
      count += row.count.load(std::memory_order_relaxed);
      totalNs += row.totalNs.load(std::memory_order_relaxed);
    }
    if (count == 0) continue;
    text += kNames[stage];
    text += ' ' + std::to_string(count) + ' ' + std::to_string(totalNs / 1000);
    for (std::uint64_t b : buckets) text += ' ' + std::to_string(b);
    text += '\n';
  }
  return text;
}

bool StageTimes::WriteTo(const std::filesystem::path& file) const {
  if (file.empty()) return false;
  const std::string text = Format();
  std::filesystem::path temporary = file;
  temporary += ".new";
  std::FILE* out = std::fopen(temporary.c_str(), "we");
  if (out == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return false;
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  return !error;
}

}  // namespace platform
