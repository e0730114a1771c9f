// The ids of the core's questions on the users' listener pipes: the suite's
// request-id scheme (common/sync/request_id.h) with a counter and seed of
// the core's own, shared by every user's listener-pipe client in the
// process. The first id of a process lies between 100 and 198; after 65000
// ids the counter starts at 1 again. Any thread; each call gets an id of its
// own.
#pragma once

#include <cstdint>

namespace core::service {

std::uint32_t NextListenerMessageId();

// For tests: the counter and seed as at the start of the process.
void ResetListenerMessageIdsForTesting();

}  // namespace core::service
