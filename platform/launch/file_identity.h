// File access in the name of another user: a root service that acts on a
// path a user gave it opens, reads and removes files there with that user's
// rights, so the path can reach nothing the user could not reach.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::launch {

// Runs `work` on a thread of its own whose file-system identity is `uid`
// and `gid` (the kernel then checks every open, create and remove of the
// thread as that user's; the process's other threads keep theirs), and waits
// for it. False, with `work` not run, when the identity cannot be taken.
// With uid 0 `work` runs with root's rights.
bool RunWithFileIdentity(std::uint32_t uid, std::uint32_t gid, const std::function<void()>& work);

}  // namespace platform::launch
