// The engine's patterns: "**" matches any text, "*" any text without "\",
// every other character itself without regard to ASCII case.
#pragma once

#include <string_view>

namespace platform::kvg {

bool MatchPattern(std::wstring_view pattern, std::wstring_view text);

}  // namespace platform::kvg
