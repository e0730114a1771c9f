// The engine's patterns: "**" matches any text, "*" any text without "\",
// "**\" any number of whole folders (none too: "A\**\*" matches "A\v"),
// every other character itself without regard to ASCII case.
#pragma once

#include <string_view>

namespace platform::kvg {

bool MatchPattern(std::wstring_view pattern, std::wstring_view text);

}  // namespace platform::kvg
