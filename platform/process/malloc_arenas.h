// How glibc's malloc keeps memory that the process no longer uses.
//
// Arenas: glibc gives each new thread an arena of its own up to eight per
// processor, and an arena keeps what its thread once used resident. A
// service whose threads come in bursts (a pool that grows while many
// connections open) thus keeps an arena's worth of memory per burst thread.
// Capped, threads made late share the arenas that the early (and busiest)
// threads made.
//
// Thresholds: glibc raises its trim threshold to twice the largest block it
// ever unmapped (a library's 128 KiB batch buffer takes it to a quarter of a
// megabyte and more), and a thread arena gives the free top of its heap back
// only above that threshold, so after a burst each arena kept its top
// resident; blocks just under the raised mmap threshold stayed in the arenas
// too. Fixed thresholds keep both where glibc starts them.
//
// Thread cache: each thread keeps up to seven freed blocks of every small
// size for itself. After a burst those blocks lie scattered over the pages
// the burst used, and malloc_trim cannot give back a page that holds one:
// about a hundred pages per busy thread. The cache can only be set from the
// environment when the program starts (GLIBC_TUNABLES), so the program runs
// itself once more with it off.
#pragma once

#include <optional>
#include <string>

namespace platform::process {

// At most `perProcessor` arenas per online processor (at least 2 in all).
// Call first thing in main, before any thread starts.
void LimitMallocArenas(int perProcessor);

// Keeps glibc's trim and mmap thresholds at their starting values (128 KiB).
// Before any thread starts.
void FixMallocThresholds();

// The GLIBC_TUNABLES value that turns the thread cache off, given the one the
// program was started with (null: none); nullopt when that one sets the
// thread cache itself, which is then left as it is.
std::optional<std::string> TunablesWithoutThreadCache(const char* current);

// Runs the program (its own file, with `argv`) again with the thread cache
// off unless it already is, and in the run again puts GLIBC_TUNABLES back as
// it was, so that programs the process starts get the environment it got.
// Returns in the run that goes on (also when the program cannot be run
// again). First thing in main, before any thread starts.
void RunWithoutMallocThreadCache(char** argv);

// Gives the free pages of every arena back to the system (malloc_trim).
// Nothing under a sanitizer: its allocator stands in for glibc's, whose
// arenas are then never set up, and two threads' first calls would race in
// setting them up.
void GiveBackFreeMemory();

}  // namespace platform::process
