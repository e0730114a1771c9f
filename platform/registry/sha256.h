// SHA-256, used to give long key and value names a fixed-length file name
// that another name cannot be made to collide with.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::registry {

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

}  // namespace platform::registry
