// Unpredictable bytes from the kernel, for identifiers that must not repeat
// or be guessed (GUIDs, nonces).
#pragma once

#include <cstddef>

namespace platform::text {

// Fills `size` bytes at `out` from the kernel's random source. False (with the
// buffer partly filled) only when the kernel offers no source at all.
bool FillRandomBytes(void* out, std::size_t size);

}  // namespace platform::text
