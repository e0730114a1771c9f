// What a thread asks for when its open of a watched file waits for the
// engine's answer: reading, writing or running the file. fanotify tells
// neither, but the thread waits inside its system call until the answer
// comes, and /proc shows that call with the arguments it passed. Only what
// the thread passed in registers is believed: a structure in its memory
// (openat2's) could be changed by another of its threads meanwhile. Any
// call that cannot be told for sure counts as a write, so a doubt never
// lets a change through.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::kvg {

// The operation (NrvKvg::kOpRead, kOpWrite or kOpExecute) that the system
// call in `syscallText` (as /proc/<tid>/syscall gives it) asks for. An open
// for reading only, without truncation, is a read; a program started is an
// execution; anything else is a write.
DWORD OpenOperationOfSyscall(std::string_view syscallText);

// The same for the thread `tid` now; a write when it cannot be read.
DWORD OpenOperationOfThread(DWORD tid);

// The process that thread `tid` belongs to; 0 when it cannot be read.
DWORD ProcessOfThread(DWORD tid);

}  // namespace platform::kvg
