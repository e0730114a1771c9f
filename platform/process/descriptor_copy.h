// A copy of a descriptor that another process holds, taken by root through
// the process's pidfd (pidfd_getfd): how the core takes over the socket its
// user's genuine client made for a view, which no name leads to.
//
// The copy is taken from the very process that started at the given time:
// the pidfd is opened first, the start time then read, and the process must
// still run once the copy is taken, so a pid that another process took
// meanwhile yields nothing. Needs the right to trace the process (root),
// which Yama's ptrace_scope 3 takes even from root.
#pragma once

#include <cstdint>

#include "platform/base/unique_fd.h"

namespace platform::process {

// A copy of descriptor `number` of the process `pid` that started at
// `startTime` (ProcessHandle::StartTime), when it is a Unix stream socket;
// invalid otherwise, or when the process is not that one any more. The copy
// is closed at exec.
UniqueFd CopyUnixStreamSocketOf(std::uint32_t pid, std::uint64_t startTime, int number);

}  // namespace platform::process
