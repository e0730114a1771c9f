// The data files' text form: UTF-16LE units without a byte-order mark. Wide
// text here holds one code point per character.
#pragma once

#include <string>
#include <string_view>

namespace client::settings {

// A character beyond U+FFFF becomes its surrogate pair.
std::string ToUtf16Bytes(std::wstring_view text);
// The units of `bytes` as characters; surrogate pairs are joined, a final odd
// byte is dropped.
std::wstring FromUtf16Bytes(std::string_view bytes);

}  // namespace client::settings
