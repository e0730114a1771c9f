// The process's list of tracked worker threads. Shut-down waits until the
// list is empty, so a tracked thread must remove itself before it ends.
//
// Changes are made under the user's mutex "VESPRO_ThreadTrackMutex", which
// also serialises them with other processes of the user that use the name.
#pragma once

#include <cstddef>

class CWinThread;

namespace common::sync {

// Appends `thread` to the list. Its m_nThreadID must be valid (the thread is
// made, possibly suspended).
void TrackWorkerThread(CWinThread* thread);
// Removes the first entry of the calling thread; nothing when it has none.
void UntrackCurrentThread();
// The number of entries. Takes no lock, so a shut-down loop may poll it.
std::size_t TrackedThreadCount();

}  // namespace common::sync
