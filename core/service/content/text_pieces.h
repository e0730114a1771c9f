// Splitting of the keyword lists' entries at blanks (U+0020), the one
// separator the client's lists use inside an entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

// The pieces between blanks, empty ones left out.
std::vector<std::wstring> SplitAtBlanks(std::wstring_view text);
// How many pieces the blanks cut the text into, empty ones included (one
// more than the number of blanks).
std::size_t CountBlankPieces(std::wstring_view text);

}  // namespace core::service
