// Whether a process is a genuine program of the suite: the one check that
// root's side makes before it trusts a process of a user (the client behind
// the listener pipe, the sender of an update or of the request that stops
// access protection, a program that the firewall's signer rule would leave
// unfiltered).
//
// A user owns the processes that run as that user: they can be traced,
// given a library to load first (LD_PRELOAD, LD_LIBRARY_PATH), or made by
// exec'ing the suite's program from a process that already holds a socket
// to root. So the uid is not enough. A process is genuine when
//   - it is the very process the suite started (its pid and start time, so
//     a pid taken over later is never read as the old process; a process
//     that exec'd the suite's program itself never is one);
//   - it runs the program it must, from a file that only root can change;
//   - all four of its uids are the user's;
//   - nothing traces it, and it cannot be traced: it made itself
//     non-dumpable (its /proc files then belong to root);
//   - every file it runs code from (program, loader, libraries) belongs to
//     root and no one else may write it: no library of the user's own;
//   - it alone holds the socket it speaks through (no child kept a copy
//     to speak in its name).
// Every fact is read through the process's held /proc folder
// (ProcessHandle): once the process has ended every read fails, so a
// process that takes its pid afterwards is never judged in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process/process_identity.h"

namespace platform::process {

enum class GenuineVerdict : std::uint8_t {
  kGenuine,
  kGone,              // the process has ended, or its files cannot be read
  kNotStartedBySuite, // another process than the one the suite started
  kWrongUser,         // it runs as another user, or its uids differ
  kWrongProgram,      // it runs another program than the one it must
  kUntrustedProgram,  // its program's file is not root's, or others may write it
  kTraced,
  kDumpable,          // it can be traced or have its memory read by its user
  kForeignCode,       // it runs code from a file that is not root's or that others may write
  kSocketShared,      // the socket is held by another process too, or not by it
};

const char* GenuineVerdictName(GenuineVerdict verdict);

struct GenuineRequirements {
  // The user the process must run as.
  std::uint32_t uid = 0;
  // The program it must run (compared with its exe link); empty: any, as
  // long as the file is root's.
  std::filesystem::path program;
  // The start time of the process the suite started (ProcessHandle::
  // StartTime); nullopt: not asked.
  std::optional<std::uint64_t> startTime;
  // A socket (its inode) that this process must hold and no other; 0: none.
  std::uint64_t socketInode = 0;
};

// The verdict on `process` (see above), the cheaper facts first; the socket's
// holders last, since finding them reads every process's descriptors.
GenuineVerdict CheckGenuineProcess(const ProcessHandle& process, const GenuineRequirements& requirements);

// The verdict on `process` as the genuine client of the user `uid`: the
// process that the suite started for that user (its ClientRecord, read
// now), running the program it was started as, and the only holder of the
// socket `socketInode` (0: of none). kNotStartedBySuite when there is no
// record or it names another process.
GenuineVerdict CheckGenuineClient(const ProcessHandle& process, std::uint32_t uid, std::uint64_t socketInode);

// Whether every file that `process` runs code from belongs to root and can
// be changed by no one else; false also when its maps cannot be read.
bool RunsOnlyRootCode(const ProcessHandle& process);

// The live processes (their pids, ascending) that hold the socket `inode`
// among their descriptors, read under ProcRoot().
std::vector<std::uint32_t> ProcessesHoldingSocket(std::uint64_t inode);

}  // namespace platform::process
