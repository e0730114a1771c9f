// Base64 text (standard alphabet) back to bytes, as servers send it.
#pragma once

#include <string>
#include <string_view>

namespace common::text {

// Reads until the first "=" or the first character outside A-Z a-z 0-9 + /;
// every group of four characters gives three bytes and a final group of n
// characters (1 to 3) gives n - 1 bytes.
std::string Base64Decode(std::string_view text);

}  // namespace common::text
