// Running a program to its end as a job of systemd's own: a transient
// service unit that systemd starts on the system bus's request
// (StartTransientUnit), with a bound on the wait. The update service runs
// its installer so: the installer restarts the update service itself, and
// a program left in the service's own unit would outlive its stop there,
// which systemd tells as a left-over process at each start.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/launch/installer_process.h"

namespace platform::launch {

// True when systemd runs this machine and the suite is the machine's own
// (no root folder is set): a transient unit then runs on the same system
// the suite serves. Under a test's root folder nothing of the machine's
// manager is touched.
bool TransientUnitsAvailable();

struct TransientUnitRun {
  // systemd took the unit; when false nothing ran and `error` says why.
  bool queued = false;
  // What became of the program, as RunProgramAndWait tells it: `started`
  // once systemd executed it (a unit whose program could not be executed
  // counts as not started), `ended` and `exitCode` when it ended within the
  // wait.
  InstallerRun run;
  std::string error;
};

// Starts `program` (an absolute path of root's) with `arguments` as its
// whole argument vector (the first is its name) as the transient service
// `unitName` ("<name>.service", a name no unit has), its output to the
// journal under that name, and waits up to `limit` for it to end, or until
// `stopFd` (pollable, -1 for none) becomes readable. A program still
// running then goes on in its unit; systemd forgets the unit once it has
// ended and this call has returned.
TransientUnitRun RunProgramInTransientUnit(const std::string& unitName, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit, int stopFd = -1);

}  // namespace platform::launch
