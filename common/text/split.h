// Splitting text into pieces and replacing within it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// Appends every maximal run of characters that are not in `delimiters` to
// `list` (empty pieces never appear). True when `list` is not empty afterwards.
bool SplitByAny(std::wstring_view text, std::vector<std::wstring>& list, std::wstring_view delimiters);
bool SplitByAny(std::string_view text, std::vector<std::string>& list, std::string_view delimiters);

// At the first `separator`: head = the text up to and including the
// separator's first character, tail = the text after the whole separator.
// False, outputs untouched, when the separator is empty or does not occur.
bool SplitAtFirst(std::wstring_view text, std::wstring_view separator, std::wstring& head, std::wstring& tail);

// At the last "\": folder keeps the backslash, file is the rest. False,
// outputs untouched, without a backslash.
bool SplitPath(std::wstring_view path, std::wstring& folder, std::wstring& file);

// At the last ":": host is the text before it, port the number after it read
// like `WStringToInt` (0 without digits); the 16-bit form keeps the low 16
// bits. False, outputs untouched, without a colon.
bool SplitHostPort(std::wstring_view text, std::wstring& host, std::int32_t& port);
bool SplitHostPort(std::wstring_view text, std::wstring& host, std::uint16_t& port);

// Splits a command line at blanks outside double quotes. Quotes toggle the
// quoted state and stay in their token; every blank outside quotes ends a
// token, so two blanks in a row give an empty token; a final empty token is
// dropped. `list` is emptied first. True when it holds at least one token.
bool SplitCommandLine(std::wstring_view text, std::vector<std::wstring>& list);

// Replaces every occurrence of `what`, left to right, never searching inside
// an inserted replacement. Does nothing when any of the three is empty.
void ReplaceAll(std::wstring& text, std::wstring_view what, std::wstring_view replacement);
void ReplaceAll(std::string& text, std::string_view what, std::string_view replacement);

}  // namespace common::text
