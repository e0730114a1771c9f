// What the library makes of the process it is loaded into: whether its
// connects pass, are decided by the filter, or are refused because who the
// program is, or whether provider mode is on, cannot be read.
//
// The answer is kept only where nothing the program does can change it: a
// decided process for as long as its effective uid stays the same (whether
// provider mode is on is read again at each connect of a filtered one: it
// may be switched while the program runs). An exemption of the suite's own
// program is read anew at every connect, and a failed read is never kept:
// the next connect reads again.
//
// The filter's own helper is a program like any other here: its own
// connects go to the kernel past the calls this library interposes
// (platform/tcp/direct_connect.h), so nothing exempts it, and a library
// of the member's loaded into it is filtered as any program of hers.
#pragma once

#include <string>

#include "sockfilter/core/process_facts.h"

namespace sockfilter {

enum class ProcessMode {
  kPass,      // exempt, or provider mode is off
  kFiltered,  // decided by the helper
  kRefused,   // who it is, or a setting, cannot be read
};

struct ProcessDecision {
  ProcessMode mode = ProcessMode::kPass;
  ProcessFacts facts;
  std::string why;  // kRefused: what could not be read
};

// The process's decision now (see above). Reads the registry, the user
// database and /proc: never from a signal handler.
ProcessDecision DecideProcess();

// Says once per process, in the system log, why its connects are refused.
void NoteRefusal(const std::string& why);

// In a forked child: the lock is made anew; what was decided holds.
void ProcessStateAfterFork();

}  // namespace sockfilter
