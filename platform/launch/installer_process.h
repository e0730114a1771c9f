// Running a program to its end with a bound on the wait: the update
// service's installer run.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::launch {

struct InstallerRun {
  bool started = false;  // the program was executed
  bool ended = false;    // it ended within the wait
  int exitCode = -1;     // when ended: its exit code, or -1 when a signal ended it
};

// Executes `program` directly (no shell, no path search) with `arguments`
// as its whole argument vector, this process's environment and folder, the
// standard streams on /dev/null and no other descriptor of this process,
// then waits up to `limit` for it to end, or until `stopFd` (a pollable
// descriptor, -1 for none) becomes readable. A program still running then is
// left running (it is reaped in the background when it ends).
InstallerRun RunProgramAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit, int stopFd = -1);

}  // namespace platform::launch
