// The filter link: the Unix socket on which a member's client answers the
// socket filter of her programs in provider mode, in the request protocol as
// on the request port. Her client binds it in the suite's data folder, which
// only root and the suite's group may write. The group is the core's to give,
// and it gives it to the client it starts and to nothing else of hers: no
// program of hers can put a socket of its own at this path, and the filter
// checks who listens by the credentials the kernel recorded for the listener
// (sockfilter/link/unix_link_transport.h).
#pragma once

#include <cstdint>
#include <filesystem>

namespace common::requestport {

// The link of the member `uid`, under the suite's root.
std::filesystem::path FilterLinkPath(std::uint32_t uid);

}  // namespace common::requestport
