// WideToUtf16Le for a message built in one piece: the text's UTF-16LE bytes
// appended where the message stands, with no copy of their own.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The bytes WideToUtf16Le(text) gives, appended to `out`.
void AppendWideToUtf16Le(std::string& out, std::wstring_view text);

}  // namespace platform::text
