// How many malloc arenas the process may make: glibc gives each new thread
// an arena of its own up to eight per processor, and an arena keeps what its
// thread once used resident. A service whose threads come in bursts (a pool
// that grows while many connections open) thus keeps an arena's worth of
// memory per burst thread. Capped, threads made late share the arenas that
// the early (and busiest) threads made.
#pragma once

namespace platform::process {

// At most `perProcessor` arenas per online processor (at least 2 in all).
// Call first thing in main, before any thread starts.
void LimitMallocArenas(int perProcessor);

}  // namespace platform::process
