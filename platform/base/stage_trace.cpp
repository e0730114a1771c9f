#include "platform/base/stage_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

// The watched uid plus one; 0: nobody's connections are traced.
std::atomic<std::uint64_t> g_watched{0};
std::mutex g_fileMutex;
std::FILE* g_file = nullptr;  // under g_fileMutex; never closed (loops may write while the process exits)

}  // namespace

void StageTrace::InstallFromEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* file = std::getenv("KS_STAGE_TRACE");
    const char* uid = std::getenv("KS_STAGE_TRACE_UID");
    if (file == nullptr || *file == '\0' || uid == nullptr || *uid == '\0') return;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid, &end, 10);
    if (end == uid || *end != '\0' || value > 0xffffffffUL) return;
    std::FILE* out = std::fopen(file, "ae");
    if (out == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(g_fileMutex);
      g_file = out;
      std::fprintf(g_file, "%.*s\n", static_cast<int>(Header().size()), Header().data());
      std::fflush(g_file);
    }
    g_watched.store(static_cast<std::uint64_t>(value) + 1, std::memory_order_release);
  });
}

bool StageTrace::Watches(std::uint32_t uid) {
  const std::uint64_t watched = g_watched.load(std::memory_order_relaxed);
  return watched != 0 && watched - 1 == uid;
}

std::unique_ptr<StageTrace::Marks> StageTrace::MarksFor(std::uint32_t uid) {
  if (!Watches(uid)) return nullptr;
  return std::make_unique<Marks>();
}

std::string_view StageTrace::Header() {
  return "port accepted_ns owner_us verdict_us connected_us request_read_us request_sent_us answer_read_us closed_us";
}

void StageTrace::Write(std::uint16_t port, const Marks& marks) {
  const Clock::time_point accepted = marks[static_cast<std::size_t>(Mark::kAccepted)];
  std::string line = std::to_string(port) + ' ' +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(accepted.time_since_epoch()).count());
  for (std::size_t i = static_cast<std::size_t>(Mark::kAccepted) + 1; i < marks.size(); ++i) {
    const auto us = marks[i] == Clock::time_point{}
                        ? -1
                        : std::chrono::duration_cast<std::chrono::microseconds>(marks[i] - accepted).count();
    line += ' ' + std::to_string(us);
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(g_fileMutex);
  if (g_file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);
}

}  // namespace platform
