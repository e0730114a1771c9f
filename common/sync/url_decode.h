// Decoding of %XX escapes in narrow text taken from addresses and form values.
#pragma once

#include <string>
#include <string_view>

namespace common::sync {

// Each "%" followed by two hexadecimal digits (either case) becomes the byte
// they spell; every other byte, a "+" included, is kept as it is, and so is an
// escape cut short at the end of the text. The result is never longer than
// the input.
std::string UrlDecodeValue(std::string_view text);

}  // namespace common::sync
