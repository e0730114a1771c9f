// The check that a library loads as the preload list would load it: a new
// process is started with the library preloaded and says whether the loader
// mapped it. A library that is missing, built for another machine, needs a
// library that is not there or whose start-up kills the process fails it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace platform::preload {

struct ProbeResult {
  bool loads = false;
  // Why not: the loader's message, the probe's exit, or what went wrong.
  std::string why;
};

// Runs `probe` (a program that ends with 0 only when the library named by
// its one argument is loaded in it) with `library` preloaded and nothing
// else in its environment, and waits up to `limit` for it; a probe still
// running then is killed, and the library counts as not loading.
ProbeResult ProbeLibraryLoads(const std::filesystem::path& probe, const std::filesystem::path& library,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace platform::preload
