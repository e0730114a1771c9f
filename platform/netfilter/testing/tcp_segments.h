// For tests: what a TCP socket's counters say about the segments it took in,
// to tell how a peer cut its bytes and its end into segments.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::netfilter::testing {

// The segments `fd` took in that carried no data (the handshake's, pure
// acknowledgements, an end sent on its own); none when the kernel does not
// count them.
std::optional<std::uint32_t> SegmentsWithoutDataIn(int fd);

}  // namespace platform::netfilter::testing
