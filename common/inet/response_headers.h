// The table of a response's headers, as it is read from the raw header text
// that a server sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::inet {

// Takes `raw` line by line (lines end at "\n"; a last line without one counts
// too). Each line with a ":" fills the next entry: the name is the text before
// the first ":" as it is, the value the text after it with white space trimmed
// at both ends. Lines without ":" (the status line, the empty last line) are
// skipped, and so is every line once the smaller of the two spans is full: no
// entry beyond it is ever written. Returns the number of entries filled.
std::int32_t SplitResponseHeaders(std::wstring_view raw, std::span<std::wstring> names,
                                  std::span<std::wstring> values);

// White space at both ends removed (blank, tab, line feed, vertical tab, form
// feed, carriage return).
std::wstring_view TrimWhiteSpace(std::wstring_view text);

}  // namespace common::inet
