// The wildcard matching of application paths and signer names in rules.
#pragma once

#include <string_view>

namespace platform::nrvfire {

// True when `text` matches `pattern` as a whole: letters compared without
// regard to case, "/" and "\" alike; "*" stands for any run of characters
// without a folder separator, "**" for any run at all, "?" for one
// character that is not a separator. Time and memory grow with the product
// of the two lengths.
bool WildcardMatch(std::wstring_view pattern, std::wstring_view text);

}  // namespace platform::nrvfire
